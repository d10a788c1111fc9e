#!/usr/bin/env bash
# Model-checks handover.pml with spin: every property in every configuration
# of the table must hold with no error and no unreached step, and every fault of
# the model must give the counterexample it is there for, so the checker is
# seen able to fail. Prints the states and the time of each run.
#   check.sh [WORK_DIR]
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
model=$here/handover.pml
work=${1:-$(mktemp -d)}
mkdir -p "$work"
limit=${QUILLARN_MODEL_SECONDS:-240} # per run; the whole table takes well under a minute

command -v spin >/dev/null || { echo "model: spin is not installed (scripts/setup installs it)"; exit 1; }
cc=${CC:-cc}

# name | -D settings | safety or progress | expect: ok, or the text pan prints for
# the counterexample (an assertion's text, or "acceptance cycle")
runs=(
  "attach-2|-DHOSTS=2 -DPUBS=0 -DREFUSE=1|safety|ok"
  "attach-3|-DHOSTS=3 -DPUBS=0 -DREFUSE=1|safety|ok"
  "attach-3-progress|-DHOSTS=3 -DPUBS=0 -DREFUSE=1|progress|ok"
  "handover-2x2|-DHOSTS=2 -DPUBS=2|safety|ok"
  "handover-2x3|-DHOSTS=2 -DPUBS=3|safety|ok"
  "handover-2x3-progress|-DHOSTS=2 -DPUBS=3|progress|ok"
  "handover-3h-1x3|-DHOSTS=3 -DPOLLERS=1 -DPUBS=3|safety|ok"
  "handover-3h-1x3-progress|-DHOSTS=3 -DPOLLERS=1 -DPUBS=3|progress|ok"
  "handover-3h-2x2|-DHOSTS=3 -DPOLLERS=2 -DPUBS=2|safety|ok"
  "no-wait-2x3|-DHOSTS=2 -DPUBS=3 -DWAIT=0 -DDELIVERY=0|safety|ok"
  "no-wait-3h-1x3|-DHOSTS=3 -DPOLLERS=1 -DPUBS=3 -DWAIT=0 -DDELIVERY=0|safety|ok"
  # The model's faults: each must be found.
  "fault-plain-clear|-DHOSTS=2 -DPUBS=3 -DWAIT=0 -DDELIVERY=0 -DFAULT=1|safety|((ready_seq[k]==(seq+1))||(ready[k]!=0))"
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
)

failed=0
total_start=$(date +%s.%N)
for entry in "${runs[@]}"; do
  IFS='|' read -r name defines mode expect <<<"$entry"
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
  if ! (cd "$dir" && "$cc" -O2 -w "${flags[@]}" -o pan pan.c >cc.log 2>&1); then
    echo "model: $name: pan does not compile"; cat "$dir/cc.log"; failed=1; continue
  fi
  (cd "$dir" && timeout "$limit" ./pan "${run[@]}" >pan.log 2>&1)
  rc=$?
  seconds=$(echo "$(date +%s.%N) - $start" | bc)
  out=$dir/pan.log
  states=$(sed -n 's/^ *\([0-9e.+]*\) states, stored.*/\1/p' "$out" | head -1)
  errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' "$out" | head -1)
  summary=$(printf '%-26s %10s states %6.1fs' "$name" "${states:-?}" "$seconds")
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
