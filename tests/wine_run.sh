#!/usr/bin/env bash
# The build's Wine runner starts programs with a fixed address layout: with a
# randomised one, a start now and then fails before the program runs (exit 1,
# nothing printed), and any test may be the one that meets it.
#   usage: wine_run.sh BIN_DIR LIB_DIR RUNNER
set -uo pipefail
. "$(dirname "$0")/e2e_common.sh"

# A tool that stays up a while: waiting for a companion that is not there.
$run "$bin/quillarn-inspect$ext" --wait 3000 >/dev/null 2>&1 &
runner=$!
program=""
for _ in $(seq 100); do
  program=$(pgrep -P "$runner") && break
  sleep 0.02
done
personality=$(cat "/proc/$program/personality" 2>/dev/null)
wait "$runner"
no_randomize=0x0040000 # ADDR_NO_RANDOMIZE
check "the program runs with a fixed layout (personality '$personality')" \
  test -n "$personality" -a $((0x${personality:-0} & no_randomize)) -ne 0
[ $failures -eq 0 ] || exit 1
