# Set-up and helpers shared by the end-to-end scripts, sourced with their
# arguments: BIN_DIR LIB_DIR [RUNNER]. RUNNER runs Windows programs (the
# build's wine-run); without it the native programs run in a private runtime
# directory, and find the library in LIB_DIR as a host installed beside it
# would (LD_LIBRARY_PATH). A script that sources it with other arguments than
# its own keeps its own in script_args, to run again under an X server with them.
bin=$1
lib=$2
run=${3:-}
ext=""
if [ -n "$run" ]; then
  ext=.exe
  # Windows need a display; one X server for the whole script.
  if [ -z "${DISPLAY:-}" ]; then
    [ -n "${script_args+set}" ] && set -- "${script_args[@]}"
    xvfb-run -a -s '-screen 0 1024x768x24' "$0" "$@"
    rc=$?
    "$run" --kill-server
    exit $rc
  fi
fi
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work
[ -z "$run" ] && export LD_LIBRARY_PATH="$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
companion_pid=""
cleanup() {
  [ -n "$companion_pid" ] && kill "$companion_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The version the programs must name: the build's, as CMake computed it, or
# else the snapshot name of the tree this script lies in.
version=${QUILLARN_EXPECT_VERSION:-$(cmake -DSOURCE="$(dirname "$0")/.." -P "$(dirname "$0")/../cmake/Version.cmake")}

failures=0 checks=0
check() { # check WHAT COMMAND...: runs the command, counts a failure
  local what=$1; shift
  checks=$((checks + 1))
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

# A script's cases are its functions case_NAME, each a CTest test of its own (CTest
# names it in QUILLARN_CASE); run by hand, a script runs them all in order. A case
# with no check for this platform exits 77, which CTest reports as skipped.
run_cases() {
  local name found=""
  for name in $(sed -n 's/^case_\([a-z0-9_]*\)() {$/\1/p' "$0"); do
    [ -n "${QUILLARN_CASE:-}" ] && [ "$QUILLARN_CASE" != "$name" ] && continue
    found=yes
    echo "== $name"
    "case_$name"
  done
  [ -n "$found" ] || { echo "$0 has no case '${QUILLARN_CASE:-}'"; exit 1; }
  [ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
  [ $checks -gt 0 ] || { echo "no check applies here"; exit 77; }
}
exit_is() { [ "$1" -eq "$2" ] || { echo "--- exit $1, not $2"; return 1; }; } # exit_is GOT WANT
has() { grep -qF -- "$2" "$1" || { echo "--- $1:"; cat "$1"; return 1; }; }
same() { diff -u "$1" "$2" >"$work/diff.out" || { cat "$work/diff.out"; return 1; }; } # same A B: equal, or the difference shown
# wait_for FILE PATTERN: up to 10 s for a line matching PATTERN to show in FILE
wait_for() { for _ in $(seq 200); do grep -q "$2" "$1" && return 0; sleep 0.05; done; return 1; }

start_companion() { # start_companion LOG ARGS...
  local log=$1; shift
  $run "$bin/quillarn-companion$ext" "$@" >"$log" 2>&1 &
  companion_pid=$!
  for _ in $(seq 300); do
    grep -q '^ready:' "$log" 2>/dev/null && return 0
    kill -0 "$companion_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "--- companion did not get ready:"; cat "$log"
  return 1
}
stop_companion() {
  if [ -n "$run" ]; then
    $run "$bin/quillarn-companion$ext" --stop
  else
    kill -INT "$companion_pid"
  fi
  wait "$companion_pid"
  local rc=$?
  companion_pid=""
  return $rc
}
host() { $run "$bin/quillarn-host$ext" "$@" | tr -d '\r'; return "${PIPESTATUS[0]}"; }
