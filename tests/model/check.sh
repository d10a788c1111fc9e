#!/usr/bin/env bash
# Model-checks handover.pml with spin: the model's citations hold in the code
# (citations.py), every property in every configuration of the table must hold
# with no error and no unreached step, and every fault of the model must give
# the counterexample it is there for, so the checker is seen able to fail.
# Prints the states and the time of each run.
#   check.sh [--long] [WORK_DIR]
#     --long  only the long runs: three hosts all polling, exhaustive with the
#             states compressed (about fifty minutes and 0.3 GB of memory)
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
model=$here/handover.pml
long=0
if [ "${1:-}" = --long ]; then long=1; shift; fi
work=${1:-$(mktemp -d)}
mkdir -p "$work"
if [ $long = 1 ]; then
  limit=${QUILLARN_MODEL_SECONDS:-7200}
else
  limit=${QUILLARN_MODEL_SECONDS:-240} # per run; the whole table takes a minute or two
fi

command -v spin >/dev/null || { echo "model: spin is not installed (scripts/setup installs it)"; exit 1; }
cc=${CC:-cc}

# name | -D settings | safety or progress | expect: ok, or the text pan prints for
# the counterexample (an assertion's text, or "acceptance cycle") | pan's compile
# flags in place of the mode's
runs=(
  "attach-2|-DHOSTS=2 -DPUBS=0 -DREFUSE=1|safety|ok"
  "attach-3|-DHOSTS=3 -DPUBS=0 -DREFUSE=1|safety|ok"
  "attach-3-progress|-DHOSTS=3 -DPUBS=0 -DREFUSE=1|progress|ok"
  "handover-1x3-only-24|-DHOSTS=1 -DPUBS=3 -DONLY24=1|safety|ok"
  "handover-2x2|-DHOSTS=2 -DPUBS=2|safety|ok"
  "handover-2x3|-DHOSTS=2 -DPUBS=3|safety|ok"
  "handover-2x3-progress|-DHOSTS=2 -DPUBS=3|progress|ok"
  "handover-3h-1x3|-DHOSTS=3 -DPOLLERS=1 -DPUBS=3|safety|ok"
  "handover-3h-1x3-progress|-DHOSTS=3 -DPOLLERS=1 -DPUBS=3|progress|ok"
  "handover-3h-2x2|-DHOSTS=3 -DPOLLERS=2 -DPUBS=2|safety|ok"
  "no-wait-2x3|-DHOSTS=2 -DPUBS=3 -DWAIT=0 -DDELIVERY=0|safety|ok"
  "no-wait-3h-1x3|-DHOSTS=3 -DPOLLERS=1 -DPUBS=3 -DWAIT=0 -DDELIVERY=0|safety|ok"
  # A full block: refused takes given back, again and again, with a count that
  # runs round at 4 or 5 as a 32-bit one does at 2^32.
  "full-3h-cap1|-DHOSTS=3 -DCAP=1 -DTRIES=3 -DWRAP=4 -DPUBS=0 -DREFUSE=1|safety|ok"
  "full-3h-cap1-progress|-DHOSTS=3 -DCAP=1 -DTRIES=2 -DWRAP=4 -DPUBS=1|progress|ok"
  "full-3h-cap2|-DHOSTS=3 -DCAP=2 -DTRIES=2 -DWRAP=5 -DPUBS=2|safety|ok"
  # The promise the status word cannot keep: with two hosts, a first group may
  # come with the other host's attach marker.
  "two-hosts-first-group-not-24|-DHOSTS=2 -DPUBS=1 -DONLY24=1|safety|s24)"
  "one-attaching-first-group-not-24|-DHOSTS=2 -DPOLLERS=1 -DPUBS=1 -DONLY24=1|safety|s24)"
  # The model's faults: each must be found.
  "fault-plain-clear|-DHOSTS=2 -DPUBS=3 -DWAIT=0 -DDELIVERY=0 -DFAULT=1|safety|ready_seq[k]==(seq+1)"
  "fault-data-after-ready|-DHOSTS=2 -DPUBS=2 -DFAULT=2|safety|assertion violated"
  "fault-status-first|-DHOSTS=2 -DPUBS=2 -DFAULT=3|safety|(s>=seen)"
  "fault-status-first-3h|-DHOSTS=3 -DPOLLERS=1 -DPUBS=1 -DFAULT=3|safety|(s>=seen)"
  "fault-count-at-or-past|-DHOSTS=2 -DPUBS=0 -DFAULT=4|safety|(posted&&(takes==(k+1)))"
  "fault-take-read-store|-DHOSTS=2 -DPUBS=0 -DFAULT=5|safety|(owner[k]==0)"
  "fault-params-after-post|-DHOSTS=2 -DPUBS=0 -DFAULT=6|safety|(param[(num-1)]==owner[(num-1)])"
  "fault-stale-ready|-DHOSTS=2 -DPUBS=1 -DFAULT=7|safety|assertion violated"
  "fault-clear-never|-DHOSTS=2 -DPUBS=2 -DDELIVERY=0 -DFAULT=8|progress|acceptance cycle"
  "fault-verify-refused|-DHOSTS=2 -DPUBS=0 -DREFUSE=1 -DFAULT=9|safety|(posted&&(takes==(k+1)))"
  "fault-companion-no-wait|-DHOSTS=2 -DPUBS=3 -DWAIT=0 -DDELIVERY=1|safety|assertion violated"
  "fault-host-stops-early|-DHOSTS=2 -DPUBS=2 -DFAULT=10|progress|acceptance cycle"
  "fault-no-companion|-DHOSTS=2 -DPUBS=0 -DFAULT=11|progress|acceptance cycle"
  "fault-status-after-first-ready|-DHOSTS=2 -DPUBS=1 -DFAULT=12|safety|seen_24)"
  "fault-refused-take-kept|-DHOSTS=2 -DCAP=1 -DTRIES=3 -DWRAP=3 -DPUBS=0 -DFAULT=13|safety|(owner[k]==0)"
  "fault-give-back-read-store|-DHOSTS=3 -DCAP=1 -DTRIES=2 -DWRAP=5 -DPUBS=0 -DFAULT=14|safety|assertion violated"
)
if [ $long = 1 ]; then
  # State vectors are compressed to a minimal automaton of this many bytes.
  runs=(
    "long-handover-3x2|-DHOSTS=3 -DPUBS=2|safety|ok|-DNOCLAIM -DCOLLAPSE -DMA=144"
  )
fi

if [ $long = 0 ]; then
  python3 "$here/citations.py" "$model" || exit 1
fi

failed=0
total_start=$(date +%s.%N)
for entry in "${runs[@]}"; do
  IFS='|' read -r name defines mode expect pan_flags <<<"$entry"
  dir=$work/$name
  rm -rf "$dir" && mkdir -p "$dir"
  start=$(date +%s.%N)
  # shellcheck disable=SC2086 # the settings are words
  if ! (cd "$dir" && spin $defines -a "$model" >spin.log 2>&1); then
    echo "model: $name: spin -a failed"; cat "$dir/spin.log"; failed=1; continue
  fi
  if [ "$mode" = safety ]; then
    flags=(-DNOCLAIM -DCOLLAPSE) run=(-m200000)
  else
    flags=(-DCOLLAPSE -DNFAIR=4) run=(-a -f -m200000)
  fi
  # shellcheck disable=SC2206 # the flags are words
  if [ -n "${pan_flags:-}" ]; then flags=($pan_flags); fi
  if ! (cd "$dir" && "$cc" -O2 -w "${flags[@]}" -o pan pan.c >cc.log 2>&1); then
    echo "model: $name: pan does not compile"; cat "$dir/cc.log"; failed=1; continue
  fi
  (cd "$dir" && timeout "$limit" ./pan "${run[@]}" >pan.log 2>&1)
  rc=$?
  seconds=$(echo "$(date +%s.%N) - $start" | bc)
  out=$dir/pan.log
  states=$(sed -n 's/^ *\([0-9e.+]*\) states, stored.*/\1/p' "$out" | head -1)
  errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' "$out" | head -1)
  memory=$(sed -n 's/^ *\([0-9.]*\)\s*total actual memory usage.*/\1/p' "$out" | head -1)
  summary=$(printf '%-32s %10s states %6.1fs %8s MB' "$name" "${states:-?}" "$seconds" "${memory:-?}")
  if [ "$rc" -eq 124 ]; then
    echo "model: $summary  FAILED: not done within ${limit}s"; failed=1; continue
  fi
  if [ -z "$errors" ]; then
    echo "model: $summary  FAILED: pan did not finish"; tail -20 "$out"; failed=1; continue
  fi
  if grep -q "max search depth too small\|out of memory" "$out"; then
    echo "model: $summary  FAILED: the search was cut short"; failed=1; continue
  fi
  if [ "$expect" = ok ]; then
    # Unreached steps would be behaviour the model never shows: only the ends of
    # the companion's endless loop and of the progress claim are expected.
    unreached=$(awk '/^unreached in proctype|^unreached in init/ {on=1; next}
                     /^unreached in claim/ {on=0} on && /handover.pml/' "$out" | grep -v '"-end-"')
    if [ "$errors" != 0 ]; then
      echo "model: $summary  FAILED: $errors error(s)"; grep -m3 "pan:\|violated\|cycle" "$out"; failed=1
    elif [ -n "$unreached" ]; then
      echo "model: $summary  FAILED: unreached steps"; echo "$unreached"; failed=1
    else
      echo "model: $summary  ok"
    fi
  else
    if [ "$errors" = 0 ] || ! grep -qF -- "$expect" "$out"; then
      echo "model: $summary  FAILED: no counterexample ($expect)"; grep -m3 "pan:\|violated\|cycle" "$out"; failed=1
    else
      echo "model: $summary  counterexample, as it must: $(grep -m1 'violated\|cycle' "$out")"
    fi
  fi
done
printf 'model: the whole table in %.1fs\n' "$(echo "$(date +%s.%N) - $total_start" | bc)"
exit $failed
