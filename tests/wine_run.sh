#!/usr/bin/env bash
# The build's Wine runner starts programs with a fixed address layout: with a
# randomised one, a start now and then fails before the program runs (exit 1,
# nothing printed), and any test may be the one that meets it.
#   usage: wine_run.sh RUNNER BIN_DIR
set -uo pipefail
run=$1 bin=$2
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s '-screen 0 1024x768x24' "$0" "$@"
  rc=$?
  "$run" --kill-server
  exit $rc
fi
# A tool that stays up a while: waiting for a companion that is not there.
"$run" "$bin/quillarn-inspect.exe" --wait 3000 >/dev/null 2>&1 &
runner=$!
program=""
for _ in $(seq 100); do
  program=$(pgrep -P "$runner") && break
  sleep 0.02
done
personality=$(cat "/proc/$program/personality" 2>/dev/null)
wait "$runner"
# ADDR_NO_RANDOMIZE is 0x0040000.
if [ -n "$personality" ] && (( 0x$personality & 0x0040000 )); then
  echo "ok   the program ran with a fixed layout (personality $personality)"
else
  echo "FAIL the program ran with a randomised layout (personality '${personality}')"
  exit 1
fi
