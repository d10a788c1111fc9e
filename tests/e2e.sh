#!/usr/bin/env bash
# The companion emulator and the example host as separate processes, the way a
# user runs them. RUNNER runs Windows programs (the build's wine-run); without it the native
# programs run in a private runtime directory, and find the library in LIB_DIR
# as a host installed beside it would (LD_LIBRARY_PATH).
#   usage: e2e.sh BIN_DIR LIB_DIR [RUNNER]
set -uo pipefail
. "$(dirname "$0")/e2e_common.sh"

# Every tool's arguments: TOOL|ARGUMENTS|EXIT|a fragment of what it prints. With no
# companion running, so a case that wrongly went on to start or attach shows up.
while IFS='|' read -r tool args want fragment; do
  [ -z "$tool" ] && continue
  # shellcheck disable=SC2086 # the arguments are split on purpose
  $run "$bin/$tool$ext" $args >"$work/args.out" 2>&1 </dev/null
  got=$?
  tr -d '\r' <"$work/args.out" >"$work/args.txt"
  check "$tool $args: exit $want" test "$got" -eq "$want"
  check "$tool $args: says \"$fragment\"" has "$work/args.txt" "$fragment"
  if [ "$want" -eq 2 ] || [ "$want" -eq 64 ]; then
    check "$tool $args: one line" test "$(wc -l <"$work/args.txt")" -eq 1
  fi
done <<'CASES'
quillarn-companion|--help|0|Exit codes:
quillarn-companion|--version|0|quillarn-companion 1.0.0
quillarn-companion|--clients|2|quillarn-companion: --clients needs a value
quillarn-companion|--clients=abc|2|quillarn-companion: --clients: 'abc' is not a whole number from 1 to 1048576
quillarn-companion|--clients 99999999999|2|'99999999999' is not a whole number from 1 to 1048576
quillarn-companion|--interval 0|2|--interval: '0' is not a whole number from 1 to 3600000
quillarn-companion|--first-slot 2147483647|2|--first-slot: '2147483647' is not a whole number from 0 to 2147483646
quillarn-companion|--frobnicate|2|quillarn-companion: unknown option '--frobnicate'
quillarn-companion|--quiet=1|2|quillarn-companion: --quiet takes no value
quillarn-companion|--stop --clients 3|2|quillarn-companion: --clients does not go with --stop
quillarn-companion|--scenario --quiet|2|quillarn-companion: --scenario needs a value
quillarn-companion|extra|2|quillarn-companion: unexpected argument 'extra'
quillarn-companion|--stop|1|no companion window is open
quillarn-companion|--strict|2|quillarn-companion: --strict needs --scenario
quillarn-record|--help|0|Exit codes:
quillarn-record|--version|0|quillarn-record 1.0.0
quillarn-record|--groups abc|2|quillarn-record: --groups: 'abc' is not a whole number from 0 to 2147483647
quillarn-record|--duration=-1|2|quillarn-record: --duration: '-1' is not a whole number from 0 to 2147483647
quillarn-record|--poll-ms 1001|2|quillarn-record: --poll-ms: '1001' is not a whole number from 0 to 1000
quillarn-record|--out|2|quillarn-record: --out needs a value
quillarn-record|--no-timing=1|2|quillarn-record: --no-timing takes no value
quillarn-record|1 2 99999999999|2|quillarn-record: parameter 3: '99999999999' is not a whole number from -2147483648 to 2147483647
quillarn-record|1 2 3 4 5 6 7 8 9 10 11|2|quillarn-record: more than 10 argument(s): '11'
quillarn-record|-2147483648 2147483647|3|quillarn-record: the companion is not running
quillarn-inspect|--help|0|Exit codes:
quillarn-inspect|--version|0|quillarn-inspect 1.0.0
quillarn-inspect|--watch=5|2|quillarn-inspect: --watch: '5' is not a whole number from 10 to 3600000
quillarn-inspect|--watch abc|2|quillarn-inspect: unexpected argument 'abc'
quillarn-inspect|--check --json|2|quillarn-inspect: --json does not go with --check
quillarn-inspect|--jsn|2|quillarn-inspect: unknown option '--jsn'
quillarn-inspect|--check|1|FAIL  window
quillarn-host|--help|0|Exit codes:
quillarn-host|--version|0|quillarn-host 1.0.0
quillarn-host|--foo|64|quillarn-host: unknown option '--foo'
quillarn-host|--groups|64|quillarn-host: --groups needs a value
quillarn-host|--groups abc|64|quillarn-host: --groups: 'abc' is not a whole number from 0 to 2147483647
quillarn-host|--timeout=-1|64|quillarn-host: --timeout: '-1' is not a whole number from 0 to 2147483647
quillarn-host|1 2 99999999999|64|quillarn-host: parameter 3: '99999999999' is not a whole number from -2147483648 to 2147483647
quillarn-host|1 2 3 4 5 6 7 8 9 10 11|64|quillarn-host: more than 10 parameters
quillarn-host|-x|64|quillarn-host: unknown option '-x'
quillarn-host|-- --groups|64|quillarn-host: parameter 1: '--groups' is not a whole number
quillarn-host|1234567890123456789012345678901234567890123|64|parameter 1: '1234567890123456789012345678901234567890...' is not
CASES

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
