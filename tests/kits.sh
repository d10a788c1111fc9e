#!/usr/bin/env bash
# Every kit's example host against the C host: the same scenario, the same
# parameters, the same standard output byte for byte (CR aside), the same exit
# codes for bad command lines; natively also with no companion (FW, exit 2).
# QUILLARN_KIT_HOSTS names the kits' hosts in BIN_DIR. With QUILLARN_FROM_REFERENCE
# set they are the hosts in languages with no kit: short examples of their own
# command line, so only their output is held to the C host's.
#   usage: kits.sh BIN_DIR LIB_DIR [RUNNER]
set -uo pipefail
. "$(dirname "$0")/e2e_common.sh"
scenario=$(dirname "$0")/kits/extreme.scenario
expected=$(dirname "$0")/kits/extreme.expected
read -ra hosts <<<"${QUILLARN_KIT_HOSTS:-}"
kit_version=$(sed -n 's/^#define QUILLARN_VERSION_STRING "\(.*\)"$/\1/p' "$(dirname "$0")/../include/quillarn.h")
[ ${#hosts[@]} -gt 0 ] || { echo "QUILLARN_KIT_HOSTS names no host"; exit 1; }

# run_host HOST ARGS...: stdout without CRs into $work/HOST.out, stderr into .err.txt, exit code into $rc
run_host() {
  local h=$1; shift
  $run "$bin/$h$ext" "$@" 2>"$work/$h.err" | tr -d '\r' >"$work/$h.out"
  rc=${PIPESTATUS[0]}
  tr -d '\r' <"$work/$h.err" >"$work/$h.err.txt"
}

# The scenario's answers, every host a client of its own in turn, the C host first.
params=(-2147483648 2147483647 -1 0 1 2 3 4 5 -6)
check "companion starts" start_companion "$work/companion.log" --scenario "$scenario"
client=0
for h in quillarn-host "${hosts[@]}"; do
  client=$((client + 1))
  run_host "$h" --timeout 20000 "${params[@]}"
  check "$h: exit 0 after six groups" exit_is "$rc" 0
  check "$h: output as expected" same "$expected" "$work/$h.out"
  check "$h: parameters reached the companion" \
    grep -qxF "attach: client $client (slot $((client - 1))) parameters ${params[*]}" <(tr -d '\r' <"$work/companion.log")
done
check "companion stops cleanly" stop_companion

if [ -z "${QUILLARN_FROM_REFERENCE:-}" ]; then
# Command lines: help and version touch nothing; a bad one is refused before
# anything is loaded with one line on stderr and exit 64. WANT|STDERR|ARGUMENTS.
usage_cases=(
  "64|unknown option '--foo'|--foo"
  "64|unknown option '--foo'|--foo=bar"
  "64|unknown option '-'|-"
  "64|unknown option '--help'|--help=1"
  "64|unknown option '-x'|-x"
  "64|--groups needs a value|--groups"
  "64|--groups needs a value|--groups --timeout 5"
  "64|--groups: 'abc' is not a whole number from 0 to 2147483647|--groups abc"
  "64|--timeout: '-1' is not a whole number from 0 to 2147483647|--timeout=-1"
  "64|--groups: '' is not a whole number from 0 to 2147483647|--groups="
  "64|--timeout: '2147483648' is not a whole number from 0 to 2147483647|--timeout 2147483648"
  "64|parameter 3: '99999999999' is not a whole number from -2147483648 to 2147483647|1 2 99999999999"
  "64|parameter 1: '2147483648' is not a whole number from -2147483648 to 2147483647|2147483648"
  "64|parameter 2: '-2147483649' is not a whole number from -2147483648 to 2147483647|0 -2147483649"
  "64|parameter 1: '1x' is not a whole number from -2147483648 to 2147483647|1x"
  "64|parameter 1: '+5' is not a whole number from -2147483648 to 2147483647|+5"
  "64|parameter 1: '?a?' is not a whole number from -2147483648 to 2147483647|$(printf '\001a\002')"
  "64|parameter 1: '1111111111222222222233333333334444444444...' is not a whole number from -2147483648 to 2147483647|11111111112222222222333333333344444444445"
  "64|more than 10 parameters|1 2 3 4 5 6 7 8 9 10 11"
  "64|--no-notice takes no value|--no-notice=1"
  "64|parameter 1: '-x' is not a whole number from -2147483648 to 2147483647|-- -x"
  "0||--foo --help"
  "0||-h"
  "0||--groups abc --version"
)
# Non-ASCII bytes reach a Windows program through its code page: native only.
[ -z "$run" ] && usage_cases+=("64|parameter 1: '1??' is not a whole number from -2147483648 to 2147483647|1é")
for h in quillarn-host "${hosts[@]}"; do
  for c in "${usage_cases[@]}"; do
    IFS='|' read -r want message args <<<"$c"
    read -ra argv <<<"$args"
    run_host "$h" "${argv[@]}"
    check "$h ${args}: exit $want" exit_is "$rc" "$want"
    if [ "$want" -eq 0 ]; then
      check "$h ${args}: nothing on stderr" same /dev/null "$work/$h.err.txt"
    else
      check "$h ${args}: says why" same <(echo "$h: $message (see $h --help)") "$work/$h.err.txt"
    fi
  done
  run_host "$h" --version
  # The C host names the build; a kit's host its kit's version (the header's).
  want_version=$kit_version
  [ "$h" = quillarn-host ] && want_version=$version
  check "$h --version" same <(echo "$h $want_version") "$work/$h.out"
  run_host "$h" --help
  check "$h --help: exit 0" exit_is "$rc" 0
  check "$h --help: usage on stdout" grep -q "^usage: $h " "$work/$h.out"
done
fi

# The failures a user meets, each host's line byte for byte as the C host's,
# naming the cause and the next step. COMPANION ARGS|HOST ARGS|EXIT|LINE|BOX.
# Natively the stand-in prints the box's text on stderr; under Wine the box is
# modal, and a stand-in for the user reads it and clicks OK.
start_it=": start quillarn-companion, and wait for it with quillarn-inspect --wait"
refused="host: attach failed: the message box named the cause (Error QL001: no block to open, QL002: the block cannot be mapped, QL003: the block is full); quillarn-inspect --check says which, and what to do"
situations=(
  "|--no-notice 1 2 3|2|host: the companion is not running (T=0); no notice (--no-notice)$start_it|"
  "|1 2 3|2|host: the companion is not running (T=0); FW shown, P=55$start_it|Quillarn: Not found Quillarn"
  "--clients 4 --first-slot 25|1 2 3|3|$refused|Quillarn: Error QL003"
)
for c in "${situations[@]}"; do
  IFS='|' read -r companion args want line box <<<"$c"
  read -ra argv <<<"$args"
  what="${companion:-no companion}, host $args"
  [ -n "$companion" ] && { read -ra cargs <<<"$companion"; check "companion starts ($what)" start_companion "$work/situation.log" "${cargs[@]}"; }
  for h in quillarn-host "${hosts[@]}"; do
    [ -n "$run" ] && [ -n "$box" ] && { $run "$bin/quillarn-test-close-box.exe" 20000 >"$work/box.out" & user=$!; }
    run_host "$h" "${argv[@]}"
    check "$h, $what: exit $want" exit_is "$rc" "$want"
    check "$h, $what: the line" same <(echo "$line") "$work/$h.out"
    if [ -n "$box" ] && [ -n "$run" ]; then
      wait "$user"
      check "$h, $what: the box, closed by the user" exit_is $? 0
      check "$h, $what: the box's text, as it is" same <(echo "$box") <(tr -d '\r' <"$work/box.out")
    elif [ -n "$box" ]; then
      check "$h, $what: the box's text, as it is" same <(echo "$box") "$work/$h.err.txt"
    else
      check "$h, $what: nothing on stderr" same /dev/null "$work/$h.err.txt"
    fi
  done
  [ -n "$companion" ] && check "companion stops cleanly ($what)" stop_companion
done

# Ctrl-C while a host polls: every host ends as the C host does, exit 130 with
# nothing on stderr (no traceback, no runtime's report). Natively: Wine turns
# the signal into a console event the hosts do not all see alike. A script's
# background jobs start with SIGINT ignored; env gives it back its default.
if [ -z "$run" ] && [ -z "${QUILLARN_FROM_REFERENCE:-}" ]; then
  check "companion starts (Ctrl-C)" start_companion "$work/interrupt.log" --interval 5
  for h in quillarn-host "${hosts[@]}"; do
    env --default-signal=INT "$bin/$h" --groups 1000000 --timeout 60000 >"$work/$h.int.out" 2>"$work/$h.int.err" &
    pid=$!
    wait_for "$work/$h.int.out" '^host: group'
    kill -INT "$pid"
    wait "$pid"
    check "$h, Ctrl-C: exit 130" exit_is $? 130
    check "$h, Ctrl-C: nothing on stderr" same /dev/null "$work/$h.int.err"
  done
  check "companion stops cleanly" stop_companion
fi

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
