#!/usr/bin/env bash
# The companion emulator and the example host as separate processes, the way a
# user runs them. RUNNER runs Windows programs (the build's wine-run); without it the native
# programs run in a private runtime directory, and find the library in LIB_DIR
# as a host installed beside it would (LD_LIBRARY_PATH).
#   usage: e2e.sh BIN_DIR LIB_DIR [RUNNER]
set -uo pipefail
bin=$1
lib=$2
run=${3:-}
ext=""
if [ -n "$run" ]; then
  ext=.exe
  # Windows need a display; one X server for the whole script.
  if [ -z "${DISPLAY:-}" ]; then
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

failures=0
check() { # check WHAT COMMAND...: runs the command, counts a failure
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
has() { grep -qF -- "$2" "$1" || { echo "--- $1:"; cat "$1"; return 1; }; }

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

# Default answers to two hosts, one after the other.
check "companion starts" start_companion "$work/companion.log" --interval 5 --clients 4
host --groups 6 --timeout 20000 1 2 3 4 5 6 7 8 9 10 >"$work/host1.out"
check "first host gets six groups" test $? -eq 0
check "six groups printed" test "$(grep -c '^host: group' "$work/host1.out")" -eq 6
check "first group derived from the parameters" \
  has "$work/host1.out" "host: group 1: integers 1 2 3 4 decimals 9.00 10.00 info 1 0"
check "attach verified" has "$work/host1.out" "host: attached, T=24 (verified)"
host --groups 2 --timeout 20000 -5 0 0 0 1 0 0 0 0 0 >"$work/host2.out"
check "second host gets its groups" test $? -eq 0
check "second host's second group" has "$work/host2.out" "host: group 2: integers -4 0 0 0 decimals 0.01 -0.01 info 2 1"
check "companion stops cleanly" stop_companion
tr -d '\r' <"$work/companion.log" >"$work/companion.txt"
check "companion logged the attach" has "$work/companion.txt" "attach: client 1 (slot 0) parameters 1 2 3 4 5 6 7 8 9 10"
check "companion logged client 2" has "$work/companion.txt" "attach: client 2 (slot 1) parameters -5 0 0 0 1 0 0 0 0 0"
check "companion logged its stop" has "$work/companion.txt" "stopped: 2 client(s)"
if [ -z "$run" ]; then
  check "window and block removed" test -z "$(ls -A "$work/quillarn")"
fi

# A scripted answer.
cat >"$work/scenario.txt" <<'SCENARIO'
client 1
  info 7 8
  group 2 5 6 7 8 1234 -50
  stop
SCENARIO
check "companion starts with a scenario" start_companion "$work/companion2.log" --scenario "$work/scenario.txt"
host --groups 1 --timeout 20000 >"$work/host3.out"
check "scripted group arrives" has "$work/host3.out" "host: group 2: integers 5 6 7 8 decimals 12.34 -0.50 info 7 8"
check "companion stops cleanly" stop_companion

# A bad scenario is refused before anything is created.
printf 'client 1\ngroup 4 x\n' >"$work/bad.txt"
$run "$bin/quillarn-companion$ext" --scenario "$work/bad.txt" >"$work/bad.out" 2>&1
check "bad scenario refused" test $? -eq 3
check "bad scenario names file and line" has "$work/bad.out" "bad.txt:2:"
$run "$bin/quillarn-inspect$ext" --check >"$work/check.out" 2>&1
check "nothing was created" test $? -ne 0

if [ -z "$run" ]; then # under Wine the notice is a modal box the attach tests press
  host >"$work/absent.out" 2>"$work/absent.err"
  check "absent companion: host exits 2" test $? -eq 2
  check "absent companion: notice shown" has "$work/absent.err" "Quillarn: Not found Quillarn"
fi

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
