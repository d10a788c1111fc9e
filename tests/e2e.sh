#!/usr/bin/env bash
# The companion emulator and the example host as separate processes, the way a
# user runs them. RUNNER runs Windows programs (the build's wine-run); without it the native
# programs run in a private runtime directory, and find the library in LIB_DIR
# as a host installed beside it would (LD_LIBRARY_PATH).
#   usage: e2e.sh BIN_DIR LIB_DIR [RUNNER]
set -uo pipefail
. "$(dirname "$0")/e2e_common.sh"
# The program's own process: under Wine the child of wine-run. A Ctrl-C reaches
# it straight from the terminal (this script's background jobs ignore SIGINT).
program() { if [ -n "$run" ]; then pgrep -P "$1"; else echo "$1"; fi; }

case_command_lines() {
  # Every tool's arguments: TOOL|ARGUMENTS|EXIT|a fragment of what it prints. With no
  # companion running, so a case that wrongly went on to start or attach shows up.
  while IFS='|' read -r tool args want fragment; do
    [ -z "$tool" ] && continue
    fragment=${fragment//@VERSION@/$version}
    # shellcheck disable=SC2086 # the arguments are split on purpose
    $run "$bin/$tool$ext" $args >"$work/args.out" 2>&1 </dev/null
    got=$?
    tr -d '\r' <"$work/args.out" >"$work/args.txt"
    check "$tool $args: exit $want" exit_is "$got" "$want"
    check "$tool $args: says \"$fragment\"" has "$work/args.txt" "$fragment"
    if [ "$want" -eq 2 ] || [ "$want" -eq 64 ]; then
      check "$tool $args: one line" test "$(wc -l <"$work/args.txt")" -eq 1
    fi
  done <<'CASES'
quillarn-companion|--help|0|Exit codes:
quillarn-companion|--version|0|quillarn-companion @VERSION@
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
quillarn-companion|--strict|2|quillarn-companion: --strict needs --scenario (see quillarn-companion --help)
quillarn-companion|--scenario s.txt --interval 5|2|quillarn-companion: --interval does not go with --scenario
quillarn-record|--help|0|Exit codes:
quillarn-record|--version|0|quillarn-record @VERSION@
quillarn-record|--groups abc|2|quillarn-record: --groups: 'abc' is not a whole number from 0 to 2147483647
quillarn-record|--duration=-1|2|quillarn-record: --duration: '-1' is not a whole number from 0 to 2147483647
quillarn-record|--poll-ms 1001|2|quillarn-record: --poll-ms: '1001' is not a whole number from 0 to 1000
quillarn-record|--out|2|quillarn-record: --out needs a value
quillarn-record|--no-timing=1|2|quillarn-record: --no-timing takes no value
quillarn-record|1 2 99999999999|2|quillarn-record: parameter 3: '99999999999' is not a whole number from -2147483648 to 2147483647
quillarn-record|1 2 3 4 5 6 7 8 9 10 11|2|quillarn-record: more than 10 argument(s): '11'
quillarn-record|-2147483648 2147483647|3|quillarn-record: the companion is not running
quillarn-inspect|--help|0|Exit codes:
quillarn-inspect|--version|0|quillarn-inspect @VERSION@
quillarn-inspect|--watch=5|2|quillarn-inspect: --watch: '5' is not a whole number from 10 to 3600000
quillarn-inspect|--watch abc|2|quillarn-inspect: unexpected argument 'abc'
quillarn-inspect|--check --json|2|quillarn-inspect: --json does not go with --check
quillarn-inspect|--jsn|2|quillarn-inspect: unknown option '--jsn'
quillarn-inspect|--check|1|FAIL  window
quillarn-inspect|--wait abc|2|quillarn-inspect: unexpected argument 'abc'
quillarn-inspect|--wait=-1|2|quillarn-inspect: --wait: '-1' is not a whole number from 0 to 3600000
quillarn-inspect|--wait --json|2|quillarn-inspect: --json does not go with --wait
quillarn-inspect|--wait 0|1|FAIL  window
quillarn-host|--help|0|Exit codes:
quillarn-host|--version|0|quillarn-host @VERSION@
quillarn-host|--foo|64|quillarn-host: unknown option '--foo'
quillarn-host|--groups|64|quillarn-host: --groups needs a value
quillarn-host|--groups abc|64|quillarn-host: --groups: 'abc' is not a whole number from 0 to 2147483647
quillarn-host|--timeout=-1|64|quillarn-host: --timeout: '-1' is not a whole number from 0 to 2147483647
quillarn-host|1 2 99999999999|64|quillarn-host: parameter 3: '99999999999' is not a whole number from -2147483648 to 2147483647
quillarn-host|1 2 3 4 5 6 7 8 9 10 11|64|quillarn-host: more than 10 parameters
quillarn-host|-x|64|quillarn-host: unknown option '-x'
quillarn-host|-- --groups|64|quillarn-host: parameter 1: '--groups' is not a whole number
quillarn-host|1234567890123456789012345678901234567890123|64|parameter 1: '1234567890123456789012345678901234567890...' is not
quillarn-inspect||1|no block "BD01FFBSAPFTB" in
quillarn-inspect|--json|1|{"present":false,"name":"BD01FFBSAPFTB","reason":"no block
quillarn-companion|--scenario /nonexistent/s.txt|3|/nonexistent/s.txt: cannot be opened: no such file
quillarn-companion|--scenario .|3|.: is a directory, not a scenario file
CASES
}

case_default_answers() {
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
}

# inspect_wait OUT MS: quillarn-inspect --wait MS, its output without CRs in OUT.txt, exit code in $got, time taken in $waited (ms)
inspect_wait() {
  local start
  start=$(date +%s%N)
  $run "$bin/quillarn-inspect$ext" --wait "$2" >"$1" 2>&1
  got=$?
  waited=$((($(date +%s%N) - start) / 1000000))
  tr -d '\r' <"$1" >"$1.txt"
}

case_wait_for_companion() {
  # --wait: returns once a host could attach, not before the companion is there;
  # gives up at its time with the last failing step.
  inspect_wait "$work/wait-none" 300
  check "--wait with no companion: exit 1" exit_is "$got" 1
  check "--wait with no companion: waited its time ($waited ms)" test "$waited" -ge 300
  check "--wait with no companion: the last reason" has "$work/wait-none.txt" "FAIL  window"
  check "--wait with no companion: says how long" has "$work/wait-none.txt" "no host could attach within 300 ms"
  $run "$bin/quillarn-inspect$ext" --wait=60000 >"$work/wait.out" 2>&1 &
  wait_pid=$!
  sleep 1
  check "--wait still waiting while no companion runs" kill -0 "$wait_pid"
  $run "$bin/quillarn-companion$ext" --clients 2 --interval 5 >"$work/wait-companion.log" 2>&1 &
  companion_pid=$!
  wait "$wait_pid"
  got=$?
  tr -d '\r' <"$work/wait.out" >"$work/wait.txt"
  check "--wait returns 0 once the companion is up" exit_is "$got" 0
  check "--wait says a host can attach" has "$work/wait.txt" "a host can attach now"
  # A check that passes counts even when the time is already up.
  $run "$bin/quillarn-inspect$ext" --wait 0 >"$work/wait-zero.out" 2>&1
  check "--wait 0 with the companion up: exit 0" exit_is $? 0
  # Right after --wait a host attaches, and its first group comes with status 24:
  # the emulator writes the status before the first group's ready word.
  host --groups 1 --timeout 20000 1 2 3 4 5 6 7 8 9 10 >"$work/wait-host.out"
  check "host right after --wait: attached" exit_is $? 0
  check "first group comes with status 24" has "$work/wait-host.out" "host: group 1: integers 1 2 3 4 decimals 9.00 10.00 info 1 0 status 24 (Ql(37)=5432 Tsig=1)"
  check "companion stops cleanly" stop_companion
}

case_many_hosts_status() {
  # The status word is the block's, and every attach writes its marker there: with
  # hosts attaching all at once, a first group comes with the companion's 24 or
  # with another host's marker (2147483646), never anything else; and once every
  # host has its first group the word holds 24 again, since each host's marker
  # comes before the 24 the companion writes for it.
  local hosts=300 marker=2147483646 pids=() i failed=0 statuses
  [ -n "$run" ] && hosts=12 # a Wine process costs a second or two
  check "companion starts" start_companion "$work/many.log" --clients 4000 --interval 5 || return
  for i in $(seq "$hosts"); do
    host --groups 1 --timeout 60000 "$i" 0 0 0 0 0 0 0 0 0 >"$work/many-$i.out" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || failed=$((failed + 1)); done
  check "every one of $hosts hosts gets its first group" test "$failed" -eq 0
  statuses=$(sed -n 's/^host: group 1: .* status \(-\{0,1\}[0-9]*\) (.*/\1/p' "$work"/many-*.out | sort | uniq -c)
  echo "first groups of $hosts hosts at once, by status: $(echo "$statuses" | tr '\n' ' ')"
  check "every first group printed" test "$(cat "$work"/many-*.out | grep -c '^host: group 1: ')" -eq "$hosts"
  check "each with 24 or another host's marker" \
    test -z "$(echo "$statuses" | awk -v m="$marker" '$2 != 24 && $2 != m')"
  $run "$bin/quillarn-inspect$ext" >"$work/many-inspect.out" 2>&1
  tr -d '\r' <"$work/many-inspect.out" >"$work/many-inspect.txt"
  check "the word holds 24 once every host has its first group" has "$work/many-inspect.txt" ", status 24 ("
  check "companion stops cleanly" stop_companion
}

case_wait_default() {
  # --wait without a time waits its documented 10000 ms.
  start=$(date +%s%N)
  $run "$bin/quillarn-inspect$ext" --wait >"$work/wait-default.out" 2>&1
  got=$?
  waited=$((($(date +%s%N) - start) / 1000000))
  tr -d '\r' <"$work/wait-default.out" >"$work/wait-default.txt"
  check "--wait with no companion: exit 1" exit_is "$got" 1
  check "--wait: waited its default time ($waited ms)" test "$waited" -ge 10000
  check "--wait: says its default" has "$work/wait-default.txt" "no host could attach within 10000 ms"
}

case_record_temp_replaced() {
  # The recorder renames its temporary file into place only while it is still its
  # own: one replaced while it records is left there, and so is the target.
  # (Windows keeps an open file from being replaced.)
  [ -z "$run" ] || return 0
  check "companion starts" start_companion "$work/rec.log" --interval 5 --clients 2
  printf 'before\n' >"$work/kept.txt"
  "$bin/quillarn-record" --duration 2000 --out "$work/kept.txt" 1 2 3 4 5 6 7 8 9 10 >/dev/null 2>"$work/rec.err" &
  recorder=$!
  temp="$work/kept.txt.partial-$recorder"
  for _ in $(seq 100); do [ -e "$temp" ] && break; sleep 0.02; done
  check "the recorder made its temporary file" test -e "$temp"
  rm -f "$temp" && printf 'foreign\n' >"$temp"
  wait $recorder
  got=$?
  check "replaced temporary file: exit 6" exit_is "$got" 6
  check "the target is left as it was" has "$work/kept.txt" "before"
  check "what replaced the temporary file is left" has "$temp" "foreign"
  check "the recorder says why" has "$work/rec.err" "was replaced while recording"
  check "companion stops cleanly" stop_companion
}

case_scenario_answers() {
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
}

case_bad_scenario_refused() {
  # A bad scenario is refused before anything is created.
  printf 'client 1\ngroup 4 x\n' >"$work/bad.txt"
  $run "$bin/quillarn-companion$ext" --scenario "$work/bad.txt" >"$work/bad.out" 2>&1
  check "bad scenario refused" test $? -eq 3
  check "bad scenario names file and line" has "$work/bad.out" "bad.txt:2:"
  $run "$bin/quillarn-inspect$ext" --check >"$work/check.out" 2>&1
  check "nothing was created" test $? -ne 0
}

case_absent_companion() {
  if [ -z "$run" ]; then # under Wine the notice is a modal box the attach tests press
    host >"$work/absent.out" 2>"$work/absent.err"
    check "absent companion: host exits 2" test $? -eq 2
    check "absent companion: notice shown" has "$work/absent.err" "Quillarn: Not found Quillarn"
  fi
}

case_unreadable_scenario() {
  # A scenario file that is there but cannot be read says so. Root reads any
  # file, so as root this runs as nobody (natively only: Wine as root reads it too).
  if [ -z "$run" ]; then
    printf 'wait 1\n' >"$work/locked.txt"
    chmod 000 "$work/locked.txt"
    as=() able=yes
    if [ "$(id -u)" -eq 0 ]; then
      chmod 711 "$work"
      nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
      if command -v setpriv >/dev/null && "${nobody[@]}" test -x "$bin/quillarn-companion"; then as=("${nobody[@]}"); else able=""; fi
    fi
    if [ -n "$able" ]; then
      "${as[@]}" "$bin/quillarn-companion" --scenario "$work/locked.txt" >"$work/locked.out" 2>&1
      check "unreadable scenario refused" test $? -eq 3
      check "unreadable scenario: says why" has "$work/locked.out" "locked.txt: cannot be opened: permission denied"
    else
      echo "skip unreadable scenario: no other user can run $bin/quillarn-companion"
    fi
    chmod 700 "$work"
  fi
}

case_library_missing() {
  # A host that cannot load the library says why and what it looked for.
  if [ -n "$run" ]; then
    mkdir -p "$work/alone"
    cp "$bin/quillarn-host.exe" "$work/alone/"
    $run "$work/alone/quillarn-host.exe" >"$work/alone.out" 2>&1
    check "no library: host exits 4" test $? -eq 4
    tr -d '\r' <"$work/alone.out" >"$work/alone.txt"
    check "no library: says why" has "$work/alone.txt" "quillarn-host: cannot load Quillarn_1_0.dll: "
    check "no library: says where it looked, in the loader's order, and what to do" has "$work/alone.txt" \
      "looked in the program's folder, the system folder, the 16-bit system folder, the Windows folder, the current folder, then the folders on PATH: put Quillarn_1_0.dll beside the program"
  elif command -v cc >/dev/null; then
    # The build's run path names its own lib/: a host built without one, as a user's.
    mkdir -p "$work/alone"
    cc -o "$work/alone/my-host" -I"$(dirname "$0")/../include" "$(dirname "$0")/../examples/host.c" -ldl || return
    env -u LD_LIBRARY_PATH "$work/alone/my-host" >"$work/alone.out" 2>&1
    check "no library: host exits 4" test $? -eq 4
    check "no library: says why" has "$work/alone.out" "quillarn-host: cannot load libQuillarn_1_0.so: libQuillarn_1_0.so: cannot open shared object file"
    check "no library: names LD_LIBRARY_PATH and the run path" \
      has "$work/alone.out" "looked on LD_LIBRARY_PATH (not set), in the program's run path and in the system's library folders"
    check "no library: says what to do" has "$work/alone.out" "set LD_LIBRARY_PATH to the folder that holds libQuillarn_1_0.so"
  fi
}

case_spinning_scenario_refused() {
  # A repeated section without a real pause would spin: refused with its line.
  printf 'client *\r\n  status 1\r\n  wait 0\r\n  repeat\r\n' >"$work/spin.txt"
  $run "$bin/quillarn-companion$ext" --scenario "$work/spin.txt" >"$work/spin.out" 2>&1
  check "spinning scenario refused" test $? -eq 3
  check "spinning scenario: file and line" has "$work/spin.out" "spin.txt:4: repeat would loop without pause"
}

case_stop_requests() {
  # Every way of asking the companion to stop ends in its clean stop.
  for how in INT TERM HUP stop; do
    check "companion starts ($how)" start_companion "$work/stop-$how.log"
    case $how in
      stop) $run "$bin/quillarn-companion$ext" --stop ;;
      INT) kill -INT "$(program "$companion_pid")" ;;
      *) kill -"$how" "$companion_pid" ;; # under Wine: wine-run passes it on as a Ctrl-C
    esac
    wait "$companion_pid"
    check "$how: exit 0" test $? -eq 0
    companion_pid=""
    check "$how: clean stop logged" has "$work/stop-$how.log" "stopped: 0 client(s)"
    [ -z "$run" ] && check "$how: nothing left" test -z "$(ls -A "$work/quillarn")"
  done
}

case_stop_leaves_other_windows() {
  # Another program's window with the companion's title: --stop names it,
  # leaves it open and exits 1; beside it, the emulator is the one it stops.
  # Natively no other program can make a window of that name; the package has no test program.
  [ -n "$run" ] || return 0
  [ -e "$bin/win32_hosts_test$ext" ] || { echo "skip another program's window: no win32_hosts_test in $bin"; return 0; }
  $run "$bin/win32_hosts_test$ext" --child-other-window >"$work/other.out" 2>&1 &
  local other=$!
  check "the other program's window shows" wait_for "$work/other.out" '^window'
  $run "$bin/quillarn-companion$ext" --stop >"$work/stop-other.out" 2>&1
  check "--stop beside another program's window: exit 1" exit_is $? 1
  check "--stop names the window, its class and process" \
    grep -qE 'a window titled "BD01FFBSAPFTB" of class QuillarnImpostor, process [0-9]+, is not this emulator.s: left alone' \
    "$work/stop-other.out"
  check "companion starts beside it" start_companion "$work/beside.log"
  check "--stop stops the emulator" stop_companion
  sleep 0.5
  check "the other program's window is still open" test -z "$(grep closed "$work/other.out")"
  check "the other program still runs" kill -0 "$other"
  kill -TERM "$other" 2>/dev/null; wait "$other" 2>/dev/null
}

case_other_programs_block() {
  # A block another program made, with no window (yet): the emulator does not
  # serve it, touches nothing in it and exits 1 saying so, however long it waits.
  local other=""
  if [ -n "$run" ]; then
    [ -e "$bin/win32_hosts_test$ext" ] || { echo "skip another program's block: no win32_hosts_test in $bin"; return 0; }
    $run "$bin/win32_hosts_test$ext" --child-other-mapping >"$work/other.out" 2>&1 &
    other=$!
    check "the other program's block is there" wait_for "$work/other.out" '^mapping'
  else
    mkdir -p -m 700 "$work/quillarn"
    printf '\003\000\000\000' >"$work/quillarn/BD01FFBSAPFTB.block"
    head -c 4092 /dev/zero >>"$work/quillarn/BD01FFBSAPFTB.block"
    chmod 600 "$work/quillarn/BD01FFBSAPFTB.block"
  fi
  $run "$bin/quillarn-companion$ext" --clients 4 >"$work/beside-other.out" 2>&1 &
  local pid=$! rc=""
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"; wait "$pid"
    check "the emulator refuses another program's block" false
  else
    wait "$pid"; rc=$?
    check "the emulator refuses another program's block: exit 1" exit_is "$rc" 1
  fi
  check "it says whose the block is" has "$work/beside-other.out" "belongs to another program (it carries no quillarn-companion mark"
  $run "$bin/quillarn-inspect$ext" --check 2>&1 | tr -d '\r' >"$work/other-check.out"
  check "--check agrees: another program's" has "$work/other-check.out" "it belongs to another program (it carries no quillarn-companion mark)"
  check "--check does not advise a start that would refuse it" sh -c '! grep -q "start quillarn-companion again" "$1"' _ "$work/other-check.out"
  $run "$bin/quillarn-inspect$ext" --json 2>/dev/null | tr -d '\r' >"$work/other.json"
  check "the other program's block is untouched" grep -q '"count":3,' "$work/other.json"
  if [ -n "$other" ]; then kill -TERM "$other" 2>/dev/null; wait "$other" 2>/dev/null; else rm -f "$work/quillarn/BD01FFBSAPFTB.block"; fi
  return 0
}

case_host_interrupted() {
  # Ctrl-C while the host polls: it releases, then exits 130, under Wine too,
  # where the console's own handler used to end it with 0 ("all groups").
  check "companion starts" start_companion "$work/interrupt.log" --interval 5
  env --default-signal=INT $run "$bin/quillarn-host$ext" --groups 1000000 --timeout 60000 >"$work/interrupt.out" 2>&1 &
  local pid=$!
  wait_for "$work/interrupt.out" '^host: group'
  if [ -n "$run" ]; then kill -TERM "$pid"; else kill -INT "$pid"; fi # wine-run passes SIGTERM on as a Ctrl-C
  wait "$pid"
  check "Ctrl-C: exit 130" exit_is $? 130
  check "Ctrl-C: released first" has "$work/interrupt.out" "released (interrupted)"
  check "companion stops cleanly" stop_companion
}

case_killed_companion() {
  # A companion killed outright: --check says what was left, and the next one
  # starts. Natively it removes the objects; on Windows a host still attached
  # keeps the mapping alive, and the next companion serves it.
  check "companion starts (to be killed)" start_companion "$work/killed.log" --clients 3 --interval 5
  hold_pid=""
  if [ -n "$run" ]; then
    $run "$bin/quillarn-host$ext" --groups 1000000 --timeout 60000 >"$work/hold.out" 2>&1 &
    hold_pid=$!
    wait_for "$work/killed.log" '^attach: client 1'
  fi
  kill -KILL "$(program "$companion_pid")"
  wait "$companion_pid" 2>/dev/null
  companion_pid=""
  $run "$bin/quillarn-inspect$ext" --check | tr -d '\r' >"$work/leftover.out"
  $run "$bin/quillarn-companion$ext" --stop 2>&1 | tr -d '\r' >"$work/leftover-stop.out"
  check "--stop: says what was left" has "$work/leftover-stop.out" "is left over from one that did not stop cleanly"
  check "--check: left-over block named" has "$work/leftover.out" "is still there: a companion stopped without cleaning up"
  check "--check: what to do" has "$work/leftover.out" "start quillarn-companion again"
  check "companion starts over what was left" start_companion "$work/after.log" --clients 3 --interval 5
  if [ -n "$run" ]; then
    check "left-over mapping served" has "$work/after.log" "serving the mapping \"Local\\BD01FFBSAPFTB\" left by a companion that went away"
    host --groups 1 --timeout 20000 >"$work/after.out"
    check "next host answered as client 2" has "$work/after.out" "info 2 0"
    kill -INT "$(program "$hold_pid")"; wait "$hold_pid"
  else
    check "left-over objects removed, path named" has "$work/after.log" "removed $work/quillarn/BD01FFBSAPFTB.block, left by a companion"
    host --groups 1 --timeout 20000 >"$work/after.out"
    check "next host answered" has "$work/after.out" "host: 1 group(s) received"
  fi
  check "companion stops cleanly" stop_companion
}

case_wait_full_block() {
  # A block whose every slot is taken stays so until the companion restarts:
  # --wait says so at once instead of waiting out its time.
  full=25 # the slots one page holds, on every platform
  check "companion starts with no slot left" start_companion "$work/full.log" --clients 2 --first-slot $full
  inspect_wait "$work/full" 60000
  check "--wait on a full block: exit 1" exit_is "$got" 1
  check "--wait on a full block: did not wait out its 60 s ($waited ms)" test "$waited" -lt 30000
  check "--wait on a full block: says why and the fix" \
    has "$work/full.txt" "the block is full: restart the companion with room for more clients"
  check "--wait on a full block: the failing step" has "$work/full.txt" "FAIL  room"
  check "companion stops cleanly" stop_companion
}

case_one_client() {
  # --clients 1: a block is whole pages on every platform, so 25 slots, and a
  # second host is answered, not left in silence. The line says so once.
  check "companion starts with one client" start_companion "$work/one.log" --clients 1 --interval 5
  check "says how many slots and why, once" \
    same <(echo "25 slots (--clients 1 rounded up to whole pages of 4096 bytes, as hosts map them)") \
    <(tr -d '\r' <"$work/one.log" | grep -o '25 slots.*them)')
  host --groups 1 --timeout 20000 >"$work/one-a.out"
  check "first host answered" test $? -eq 0
  host --groups 1 --timeout 20000 >"$work/one-b.out"
  check "second host answered" test $? -eq 0
  check "companion stops cleanly" stop_companion
}

case_stray_bytes_in_the_queue() {
  # Bytes no host posted, written into the window's FIFO (the stand-in: anyone
  # of the user can), cost nothing but themselves: the hosts after them are
  # served, and the companion says what it dropped.
  [ -z "$run" ] || return 0
  check "companion starts" start_companion "$work/stray.log" --interval 5 --clients 4
  printf 'x' >"$work/quillarn/BD01FFBSAPFTB.window"
  host --groups 2 --timeout 20000 >"$work/stray1.out"
  check "a host after a stray byte gets its groups" test "$(grep -c '^host: group' "$work/stray1.out")" -eq 2
  head -c 19 /dev/zero >"$work/quillarn/BD01FFBSAPFTB.window"
  host --groups 1 --timeout 20000 >"$work/stray2.out"
  check "and the host after 19 more" test "$(grep -c '^host: group' "$work/stray2.out")" -eq 1
  check "companion stops cleanly" stop_companion
  check "says a byte was dropped" has "$work/stray.log" "malformed record dropped: 1 byte in the window's queue"
  check "and then 19" has "$work/stray.log" "malformed record dropped: 19 bytes in the window's queue"
}

case_lock_held_elsewhere() {
  # The named objects' lock held by another process, for longer than any
  # companion holds it: each tool waits at most its own limit, says who holds
  # the lock, and a companion waiting for it stops on SIGTERM.
  [ -z "$run" ] || return 0
  mkdir -m 700 "$work/quillarn"
  flock -o "$work/quillarn" sleep 60 & # -o: flock itself holds the lock, not its sleep
  local holder=$! began rc
  for _ in $(seq 100); do flock -n "$work/quillarn" true || break; sleep 0.05; done
  began=$(date +%s%N)
  timeout 30 "$bin/quillarn-inspect" --wait 500 >"$work/lock-wait.out" 2>&1; rc=$?
  check "--wait 500 ends at its limit" exit_is $rc 1
  check "--wait 500 took under 10 s" test $(( ($(date +%s%N) - began) / 1000000 )) -lt 10000
  check "--wait names the holder" has "$work/lock-wait.out" "the lock on $work/quillarn (process $holder) was not released within"
  timeout 30 "$bin/quillarn-inspect" --check >"$work/lock-check.out" 2>&1; rc=$?
  check "--check ends" exit_is $rc 1
  check "--check names the holder" has "$work/lock-check.out" "(process $holder) was not released within 2000 ms"
  "$bin/quillarn-companion" >"$work/lock-companion.log" 2>&1 &
  companion_pid=$!
  check "companion says what it waits for" wait_for "$work/lock-companion.log" "waiting for the lock on $work/quillarn (process $holder)"
  kill -TERM "$companion_pid"
  timeout 10 tail --pid="$companion_pid" -f /dev/null
  check "companion stops on SIGTERM while it waits" test $? -eq 0
  wait "$companion_pid"; rc=$?; companion_pid=""
  check "and says it could not start" exit_is $rc 1
  check "and why" has "$work/lock-companion.log" "stopped while waiting for the lock on $work/quillarn"
  local sleeper; sleeper=$(pgrep -P "$holder")
  kill "$holder" $sleeper; wait "$holder" 2>/dev/null
  check "once the lock is free the companion starts" start_companion "$work/lock-free.log"
  check "companion stops cleanly" stop_companion
}

case_watch_follows_name() {
  # --watch follows the name: the old block, "no block" while none runs, then the new one.
  check "companion starts (watched)" start_companion "$work/w1.log" --clients 2
  $run "$bin/quillarn-inspect$ext" --watch 50 >"$work/watch.out" 2>&1 &
  watch_pid=$!
  check "watch shows the first block" wait_for "$work/watch.out" 'client count 0'
  check "first companion stops" stop_companion
  check "watch shows no block" wait_for "$work/watch.out" '^no block'
  check "companion starts again" start_companion "$work/w2.log" --clients 30 --first-slot 7
  check "watch shows the new block" wait_for "$work/watch.out" 'client count 7'
  kill -INT "$(program "$watch_pid")"; wait "$watch_pid"
  check "watch stops cleanly on Ctrl-C" test $? -eq 0
  check "no screen codes into a file" test "$(tr -cd '\033' <"$work/watch.out" | wc -c)" -eq 0
  check "companion stops cleanly" stop_companion
}

case_scenario_warnings() {
  # What a scenario cannot do is said at start, without refusing it.
  printf 'client 500\n  wait 5\nclient 1\n' >"$work/warn.txt"
  full=25 # the slots one page holds, on every platform
  check "companion starts with warnings" start_companion "$work/warn.log" --clients 2 --first-slot $full --scenario "$work/warn.txt"
  check "warns: --first-slot leaves no room" has "$work/warn.log" "warning: --first-slot $full leaves no room"
  check "warns: a section never runs" has "$work/warn.log" "warn.txt:1: warning: client 500 never attaches"
  check "companion stops cleanly" stop_companion
}

case_departed_hosts_retired() {
  # A host that left without taking its next group is retired after
  # --forget-after: named once, counted by quillarn-inspect and its --check,
  # and the next host is answered as ever.
  check "companion starts, forgetting after 300 ms" start_companion "$work/gone.log" --interval 5 --forget-after 300
  host --groups 1 --timeout 20000 >"$work/gone-a.out"
  check "a host takes one group and leaves" test $? -eq 0
  check "its client retired" wait_for "$work/gone.log" "^client 1: retired: its host took nothing for 300 ms (--forget-after)"
  $run "$bin/quillarn-inspect$ext" | tr -d '\r' >"$work/gone-table.txt"
  check "the table counts it" has "$work/gone-table.txt" "1 client retired by the emulator"
  $run "$bin/quillarn-inspect$ext" --check | tr -d '\r' >"$work/gone-check.txt"
  check "--check counts it" has "$work/gone-check.txt" "the next host becomes client 2; 1 client retired by the emulator"
  host --groups 2 --timeout 20000 >"$work/gone-b.out"
  check "the next host gets its groups" test $? -eq 0
  check "companion stops cleanly" stop_companion
  tr -d '\r' <"$work/gone.log" >"$work/gone.txt"
  check "named once" test "$(grep -c 'client 1: retired' "$work/gone.txt")" -eq 1
  check "its stop counts it" has "$work/gone.txt" "(1 retired)"
}

run_cases
