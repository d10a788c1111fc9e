#!/usr/bin/env bash
# The reference's declaration-probe table against what the C host receives from the
# probe scenario, so the table a host developer compares with cannot be wrong.
#   usage: probe.sh BIN_DIR LIB_DIR [RUNNER] (README and scenario from the source tree)
set -uo pipefail
. "$(dirname "$0")/e2e_common.sh"
readme=${QUILLARN_PROBE_README:-$(dirname "$0")/../docs/reference.md}
scenario=$(dirname "$0")/../bindings/probe.scenario

# Each row names the elements a group lands in; they must be the ones the layout
# gives group g, and the values make up the line the C host prints for it.
sed -n '/<!-- probe:begin -->/,/<!-- probe:end -->/p' "$readme" | grep '^| [0-9]' | awk -F'|' '
  function nums(cell, out,   n) { gsub(/`[^`]*`/, "", cell); gsub(/[=,]/, " ", cell); n = split(cell, out, " "); return n }
  function range(cell,   r) { match(cell, /\(([0-9]+)(\.\.[0-9]+)?\)/); r = substr(cell, RSTART + 1, RLENGTH - 2); return r }
  {
    g = $3 + 0
    if (range($4) != (10*(g-1)+1) ".." (10*(g-1)+4)) { print "row " $2 ": integers not in Tql(" 10*(g-1)+1 "..)"; bad = 1 }
    if (range($5) != (3*(g-1)+1) ".." (3*(g-1)+2)) { print "row " $2 ": decimals not in Tql2(" 3*(g-1)+1 "..)"; bad = 1 }
    if (range($7) != (31+g)) { print "row " $2 ": marker not in Tql(" 31+g ")"; bad = 1 }
    nums($4, i); nums($5, d); nums($6, f); nums($7, m)
    if (m[1] != 88) { print "row " $2 ": marker is not 88"; bad = 1 }
    printf "host: group %d: integers %s %s %s %s decimals %s %s info %s %s status %d (Ql(37)=%d Tsig=%d)\n",
      g, i[1], i[2], i[3], i[4], d[1], d[2], f[1], f[2], $8, $9, $10
  }
  END { exit bad }' >"$work/table.txt" || { cat "$work/table.txt"; exit 1; }
[ -s "$work/table.txt" ] || { echo "no probe table in $readme"; exit 1; }
rows=$(wc -l <"$work/table.txt")

start_companion "$work/companion.log" --scenario "$scenario" || exit 1
host --groups "$rows" --timeout 20000 >"$work/host.out"
rc=$?
[ $rc -eq 0 ] || { echo "the C host exited $rc:"; cat "$work/host.out" "$work/companion.log"; exit 1; }
grep '^host: group' "$work/host.out" >"$work/received.txt"
diff -u "$work/table.txt" "$work/received.txt" || exit 1
# The host lines the reference shows as an example are among them.
grep '^host: group' "$readme" | while IFS= read -r line; do
  grep -qxF "$line" "$work/received.txt" || { echo "the reference shows a line the host never printed: $line"; exit 1; }
done || exit 1
echo "ok   the probe table holds for all $rows groups"
