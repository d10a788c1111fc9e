#!/usr/bin/env bash
# The constants check must fail on drift either way: a header that changed
# without the kits regenerated, and a kit edited by hand. Both on copies.
#   check_constants_drift.sh PYTHON SOURCE_DIR WORK_DIR
set -uo pipefail
python=$1 src=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
cp -r "$src/bindings" "$work/bindings"
cp "$src/include/quillarn.h" "$work/quillarn.h"
failed=0
expect_fail() { # expect_fail WHAT HEADER BINDINGS
  "$python" "$work/bindings/generate_constants.py" --check "$2" "$3" >"$work/out" 2>&1
  rc=$?
  if [ "$rc" -ne 1 ] || ! grep -q '^FAIL' "$work/out"; then
    echo "FAIL: $1: --check exited $rc"; cat "$work/out"; failed=1
  else
    echo "ok   $1: --check exited 1 ($(grep -m1 '^FAIL' "$work/out"))"
  fi
}
"$python" "$work/bindings/generate_constants.py" --check "$work/quillarn.h" "$work/bindings" >"$work/out" 2>&1 ||
  { echo "FAIL: the unchanged copies do not pass"; cat "$work/out"; exit 1; }
sed 's/^#define QUILLARN_ATTACH_VERIFIED 24 /#define QUILLARN_ATTACH_VERIFIED 25 /' "$src/include/quillarn.h" >"$work/changed.h"
cmp -s "$work/changed.h" "$src/include/quillarn.h" && { echo "FAIL: the header's form changed: nothing altered"; exit 1; }
expect_fail "a header constant changed" "$work/changed.h" "$work/bindings"
sed -i 's/^NOT_FOUND = 4294901775 /NOT_FOUND = 4294901776 /' "$work/bindings/python/quillarn/raw.py"
grep -q '^NOT_FOUND = 4294901776 ' "$work/bindings/python/quillarn/raw.py" || { echo "FAIL: raw.py's form changed"; exit 1; }
expect_fail "a kit edited by hand" "$work/quillarn.h" "$work/bindings"
exit $failed
