#!/usr/bin/env bash
# The bench publishes its figures only from a run whose load stayed within its
# CPUs: a run above keeps every published file as it was; a run within replaces
# each generated block between its markers and nothing around them.
#   bench_publish.sh PUBLISH_SCRIPT
set -euo pipefail
publish=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "bench_publish: $*" >&2; exit 1; }

mkdir -p "$work/root/bench" "$work/out"
printf '# Title\nbefore\n<!-- headline:begin -->\nold headline\n<!-- headline:end -->\nafter\n' >"$work/root/README.md"
printf 'intro\n<!-- claims:begin -->\nold claims\n<!-- claims:end -->\nmiddle\n<!-- bench:begin -->\nold table\n<!-- bench:end -->\n<!-- loop:begin -->\nold loop\n<!-- loop:end -->\nend\n' \
  >"$work/root/bench/README.md"
echo "old results" >"$work/root/bench/results.md"
echo "old svg" >"$work/root/bench/results.svg"
for part in claims table loop headline results; do echo "new $part" >"$work/out/$part.md"; done
echo "new svg" >"$work/out/results.svg"
cp -r "$work/root" "$work/before"

# Above the allowed CPUs: refused, said, nothing written.
echo "above 13.10 12.00 4" >"$work/out/load.txt"
set +e
"$publish" "$work/out" "$work/root" 2>"$work/err"
rc=$?
set -e
[ $rc -eq 3 ] || fail "a run above its CPUs' load ended with $rc, not 3"
grep -q 'exceeded the 4 allowed CPUs; the published figures are kept' "$work/err" || fail "the refusal does not say why"
diff -r "$work/before" "$work/root" >/dev/null || fail "a run above its CPUs' load changed the published files"

# Within: each block replaced, the text around it kept.
echo "within 2.10 2.40 4" >"$work/out/load.txt"
"$publish" "$work/out" "$work/root" >/dev/null || fail "a run within its CPUs' load was not published"
[ "$(cat "$work/root/bench/results.md")" = "new results" ] || fail "results.md not copied"
[ "$(cat "$work/root/bench/results.svg")" = "new svg" ] || fail "results.svg not copied"
expect_readme=$'# Title\nbefore\n<!-- headline:begin -->\nnew headline\n<!-- headline:end -->\nafter'
[ "$(cat "$work/root/README.md")" = "$expect_readme" ] || fail "README.md's headline block: $(cat "$work/root/README.md")"
expect_bench=$'intro\n<!-- claims:begin -->\nnew claims\n<!-- claims:end -->\nmiddle\n<!-- bench:begin -->\nnew table\n<!-- bench:end -->\n<!-- loop:begin -->\nnew loop\n<!-- loop:end -->\nend'
[ "$(cat "$work/root/bench/README.md")" = "$expect_bench" ] || fail "bench/README.md's blocks: $(cat "$work/root/bench/README.md")"
echo "bench_publish: ok"
