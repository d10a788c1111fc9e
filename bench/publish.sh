#!/usr/bin/env bash
# Publishes a bench run's figures into the tree at ROOT, but only where the run's
# load stayed within the CPUs it was given (OUT/load.txt, written by
# quillarn-bench): figures from a machine busy with other work do not repeat.
# Writes bench/results.md and bench/results.svg and the generated blocks of
# bench/README.md and README.md, each between its two markers.
#   bench/publish.sh OUT ROOT   (exit 0 written, 3 the load was above and nothing was written)
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: bench/publish.sh OUT ROOT" >&2; exit 2; }
out=$1 root=$2
read -r verdict load_start load_end allowed <"$out/load.txt"
if [ "$verdict" != within ]; then
  echo "bench/publish.sh: the load average (${load_start} at the start, ${load_end} at the end) exceeded the $allowed" \
    "allowed CPUs; the published figures are kept, this run's are in $out" >&2
  exit 3
fi
cp "$out/results.md" "$out/results.svg" "$root/bench/"
# Each generated block between its two markers: the claims and tables in
# bench/README.md, the headline table in README.md.
replace_blocks() { # replace_blocks FILE NAME=PART...
  local file=$1 pair
  shift
  local args=()
  for pair in "$@"; do args+=(-v "${pair%%=*}=$(cat "$out/${pair#*=}")"); done
  awk "${args[@]}" '
    /<!-- claims:begin -->/ && claims != "" { print; print claims; skip = 1; next }
    /<!-- claims:end -->/ { skip = 0 }
    /<!-- bench:begin -->/ && table != "" { print; print table; skip = 1; next }
    /<!-- bench:end -->/ { skip = 0 }
    /<!-- loop:begin -->/ && loop != "" { print; print loop; skip = 1; next }
    /<!-- loop:end -->/ { skip = 0 }
    /<!-- headline:begin -->/ && headline != "" { print; print headline; skip = 1; next }
    /<!-- headline:end -->/ { skip = 0 }
    !skip' "$file" >"$out/published.new"
  cp "$out/published.new" "$file"
}
replace_blocks "$root/bench/README.md" claims=claims.md table=table.md loop=loop.md
replace_blocks "$root/README.md" headline=headline.md
echo "written: bench/results.md, bench/results.svg, the claims and tables in bench/README.md, the headline table in README.md"
