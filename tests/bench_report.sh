#!/usr/bin/env bash
# The benchmark's report, twice in a short run: the floors it holds the block
# to, the neighbour cases named by the lines the layout makes them share, the
# classes in fixed bands, a run past its time budget, and the second run's
# ratios against the first's. No timing is checked.
#   bench_report.sh QUILLARN_BENCH WORK_DIR
set -euo pipefail
bench=$1 work=$2
rm -rf "$work" && mkdir -p "$work/first" "$work/second"
fail() { echo "bench_report: $*" >&2; exit 1; }

# A run that does not end names the step it was in.
run() { # run DIR ARGS...
  local dir=$1
  shift
  timeout 270 "$bench" --quick --out "$dir" "$@" >"$dir.txt" ||
    fail "quillarn-bench $* ended with $? in: $(tail -n 1 "$dir/steps.txt" 2>/dev/null)"
}
run "$work/first" --budget 60
# The second run has no time at all: each measurement still keeps one unit, and
# the notes say what was cut.
run "$work/second" --budget 0 --previous "$work/first/ratios.tsv"
grep -q '^Cut short by the time budget (units done of those planned): CPU-pair survey, pair passes: 1 of' \
  "$work/second/notes.md" || fail "a run past its budget does not say what it cut"

for run in first second; do
  for f in results.md claims.md table.md ratios.tsv rounds.dat neighbours.dat steps.txt headline.md load.txt; do
    [ -s "$work/$run/$f" ] || fail "no $f written by the $run run"
  done
done
# The tables of the run with rounds to class: a single round may fall in two bands.
rows=(
  "the contract's sequence inline (slot 9; floor)"
  "round trip, shared block (slot 9) | inline sequence"
  "round trip, shared block (slot 9, group 3) | inline sequence, group 3"
  "round trip, shared block (slot 0) | inline sequence, slot 0"
  "ping-pong, one line, the companion spinning"
  "futex, blocking: the share of round trips that slept"
  "poll, group ready, less the set-up"
  "system calls in one attach and release"
)
for r in "${rows[@]}"; do grep -qF "| $r" "$work/first/table.md" || fail "no row: $r"; done
# Which lines a busy neighbour shares follows from the layout: ready words at 20 + 160k.
cases=(
  "| 1 (odd) | 0 | header line and previous slot's group 3 |"
  "| 9 (odd) | 0 | header line |"
  "| 3 (odd) | 2 | previous slot's group 3 |"
  "| 4 (even) | 3 | none |"
  "| 4 (even) | 63 others | header line |"
)
for c in "${cases[@]}"; do
  for run in first second; do grep -qF "$c" "$work/$run/table.md" || fail "no neighbour case in the $run run: $c"; done
done
grep -qE '^\| figure \| against \| pairs (below 150 ns|150-400 ns|400 ns and above) \(' "$work/first/table.md" ||
  fail "the round-trip table's classes are not the fixed bands"
! grep -q '1.5× target' "$work/first/claims.md" || fail "a one-line target is still claimed"
grep -q '^- Against the previous run on this machine: [0-9]* ratios in both runs' "$work/second/claims.md" ||
  fail "the second run does not compare its ratios with the first's"
[ -s "$work/second/repeat.md" ] || fail "no repeat.md"
# The verdict the publishing step reads, and the headline rows it publishes, each a ratio.
grep -qE '^(within|above) [0-9]+\.[0-9]{2} [0-9]+\.[0-9]{2} [1-9][0-9]*$' "$work/first/load.txt" ||
  fail "load.txt is not 'within|above START END CPUS': $(cat "$work/first/load.txt")"
for r in "| poll, idle (" "| round trip, shared block, groups 1, 2, 3 in turn |" "| attach and release | a bare 5 ms sleep"; do
  grep -qF "$r" "$work/first/headline.md" || fail "no headline row: $r"
done
grep -qE '^From a run at load average [0-9.]+ to [0-9.]+ on [0-9]+ allowed CPUs\.$' "$work/first/headline.md" ||
  fail "the headline does not give the run's load"
echo "bench_report: ok"
