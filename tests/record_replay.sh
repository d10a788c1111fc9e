#!/usr/bin/env bash
# Record and replay, the way a user runs them: the emulator plays a scenario S,
# quillarn-record records it as R (and as Rn with --no-timing), the emulator
# plays R; the example host prints the same against S and against R, and R
# recorded again with --no-timing equals Rn.
#   usage: record_replay.sh BIN_DIR LIB_DIR [RUNNER]
set -uo pipefail
. "$(dirname "$0")/e2e_common.sh"

record() { $run "$bin/quillarn-record$ext" "$@"; }
body() { grep -v '^#' "$1" | tr -d '\r'; }              # a recording, header comment aside
untimed() { body "$1" | grep -v '^  wait '; }
count() { grep -c -- "$2" "$1"; }
no_partial() { # no_partial FILE: no temporary file of FILE's is left
  local left=("$1".partial*)
  [ ! -e "${left[0]}" ] || { echo "left: ${left[*]}"; return 1; }
}

# Extremes of 32 bits in integers, hundredths, info words and parameters;
# negative hundredths; a status change between groups and one that comes with
# a group; all three groups. The first group waits long enough for two
# recorders started one after the other to have both made their files.
params="-2147483648 2147483647 0 -1 5 6 7 8 9 10"
cat >"$work/S.txt" <<'SCENARIO'
client *
  wait 300
  status 24
  info 7 -8
  group 1 -2147483648 2147483647 0 -1 -2147483648 2147483647
  wait 30
  group 2 2147483647 -2147483648 -1 1 -1 -275
  wait 20
  taken
  status 99
  info -2147483648 2147483647
  wait 20
  group 3 1 2 3 4 0 -2147483647
  wait 20
  taken
  status -1
  group 1 5 6 7 8 9 10
SCENARIO

check "companion plays S" start_companion "$work/companionS.log" --scenario "$work/S.txt"
# shellcheck disable=SC2086 # the parameters are split on purpose
host --groups 4 --timeout 20000 $params >"$work/hostS.out"
check "host gets S's four groups" test $? -eq 0
check "host saw the status change between groups" \
  has "$work/hostS.out" "host: group 3: integers 1 2 3 4 decimals 0.00 -21474836.47 info -2147483648 2147483647 status 99"
# shellcheck disable=SC2086
record --groups 4 --out "$work/R.txt" $params >"$work/record.out" 2>"$work/record.err"
check "recorder records S" test $? -eq 0
check "recorder prints nothing on standard output when writing a file" test ! -s "$work/record.out"
check "recorder says how many groups" has "$work/record.err" "quillarn-record: 4 group(s) in"
check "no partial file is left" no_partial "$work/R.txt"
echo "old contents" >"$work/Rn.txt"
# shellcheck disable=SC2086
record --groups 4 --no-timing --out "$work/Rn.txt" $params 2>/dev/null
check "recorder records S without timing, over an older file" test $? -eq 0
# Two recorders given one --out at once, the name missing before: each writes a
# file of its own; the first to finish puts its file there, and the other does
# not put its own over it: it exits 6 saying where its whole recording is kept.
# shellcheck disable=SC2086
record --groups 4 --no-timing --out "$work/both.txt" $params 2>"$work/both1.err" &
first=$!
# shellcheck disable=SC2086
record --groups 4 --no-timing --out "$work/both.txt" $params 2>"$work/both2.err"
second=$?
wait $first
first=$?
check "two recorders with one --out: one succeeds, the other exits 6" \
  test "$(printf '%s\n' "$first" "$second" | sort | tr '\n' ' ')" = "0 6 "
cat "$work/both1.err" "$work/both2.err" | tr -d '\r' >"$work/both.err"
check "two recorders with one --out: the other leaves the file alone" has "$work/both.err" "while recording: left alone"
kept=$(sed -n "s/.*the recording is kept in '\(.*\)'.*/\1/p" "$work/both.err")
check "two recorders with one --out: the other's recording is kept whole" \
  test -n "$kept" -a "$(untimed "$kept" | grep -c '^  group ')" -eq 4
rm -f "$kept"
check "two recorders with one --out: no other partial file is left" no_partial "$work/both.txt"
# shellcheck disable=SC2086
record --groups 1 --no-timing --quiet $params >"$work/stdout.txt" 2>"$work/stdout.err"
check "recorder writes to standard output without --out" has "$work/stdout.txt" "  group 1 -2147483648 2147483647 0 -1"
check "--quiet: no summary" test ! -s "$work/stdout.err"
check "standard output carries the same bytes as a file (no CR)" test "$(count "$work/stdout.txt" $'\r')" -eq 0
check "companion stops cleanly" stop_companion

check "R starts with when, the parameters and the version" \
  has "$work/R.txt" "# recorded by quillarn-record $version on "
check "R names the parameters" has "$work/R.txt" "# parameters $params; attached as client 2, T=24 (verified)"
check "R holds the attach parameters as a step" has "$work/R.txt" "  expect params $params"
check "R keeps the time between events" test "$(count "$work/R.txt" '^  wait ')" -ge 3
check "R has no waits without timing" test "$(count "$work/Rn.txt" '^  wait ')" -eq 0
body "$work/Rn.txt" >"$work/Rn.body"
cat >"$work/expected.body" <<SCENARIO
client *
  expect params $params
  status 24
  info 7 -8
  group 1 -2147483648 2147483647 0 -1 -2147483648 2147483647
  group 2 2147483647 -2147483648 -1 1 -1 -275
  taken
  status 99
  info -2147483648 2147483647
  group 3 1 2 3 4 0 -2147483647
  taken
  status -1
  group 1 5 6 7 8 9 10
SCENARIO
check "Rn holds exactly what the host saw, in order" same "$work/expected.body" "$work/Rn.body"
# The status word is the block's, not a slot's: a recorder that lags sees the
# status the other one's takes let through with an earlier group. Only the
# groups, their order and one header are the same for both.
grep '^  group ' "$work/expected.body" >"$work/expected.groups"
grep '^  group ' "$work/both.txt" >"$work/both.groups"
check "two recorders with one --out: the file is one whole recording" \
  same "$work/expected.groups" "$work/both.groups"
check "two recorders with one --out: one header" test "$(count "$work/both.txt" '^# recorded by ')" -eq 1
check "two recorders with one --out: one section" test "$(count "$work/both.txt" '^client ')" -eq 1
untimed "$work/R.txt" >"$work/R.untimed"
check "R is Rn with waits" same "$work/Rn.body" "$work/R.untimed"

# R played back, strictly.
check "companion plays R strictly" start_companion "$work/companionR.log" --scenario "$work/R.txt" --strict
# shellcheck disable=SC2086
host --groups 4 --timeout 20000 $params >"$work/hostR.out"
check "host gets R's four groups" test $? -eq 0
check "host prints against R exactly what it printed against S" same "$work/hostS.out" "$work/hostR.out"
# shellcheck disable=SC2086
record --groups 4 --no-timing --out "$work/R2.txt" $params 2>/dev/null
check "recorder records R without timing" test $? -eq 0
body "$work/R2.txt" >"$work/R2.body"
check "R recorded again without timing equals Rn" same "$work/Rn.body" "$work/R2.body"
host --groups 1 --timeout 1000 -2147483648 2147483647 0 -1 5 6 7 8 9 11 >"$work/hostOther.out"
check "strict: a host with other parameters gets nothing" test $? -eq 1
stop_companion
check "strict: the companion exits 1 after a mismatch" test $? -eq 1
tr -d '\r' <"$work/companionR.log" >"$work/companionR.txt"
check "strict: the companion names the parameter, expected and received" \
  has "$work/companionR.txt" "client 3: error: parameters differ from the expected ones: P10 expected 10, received 11; not answered"
check "strict: and says so on leaving" has "$work/companionR.txt" "1 attach(es) with other parameters than the scenario expects"

# Without --strict a mismatch is a warning and the host is answered.
check "companion plays R" start_companion "$work/companionR2.log" --scenario "$work/R.txt"
host --groups 4 --timeout 20000 1 2 3 4 5 6 7 8 9 10 >"$work/hostLenient.out"
check "lenient: a host with other parameters is answered" test $? -eq 0
check "lenient: the companion exits 0" stop_companion
tr -d '\r' <"$work/companionR2.log" >"$work/companionR2.txt"
check "lenient: a warning line" has "$work/companionR2.txt" "client 1: warning: parameters differ from the expected ones: P1 expected -2147483648, received 1;"

# A recording edited by hand is refused like any scenario, with file and line.
sed 's/^  group 2 .*/  group 2 1 2 3/' "$work/R.txt" >"$work/edited.txt"
line=$(grep -n '^  group 2 ' "$work/R.txt" | cut -d: -f1)
$run "$bin/quillarn-companion$ext" --scenario "$work/edited.txt" >"$work/edited.out" 2>&1
check "edited recording refused" test $? -eq 3
check "edited recording: file and line named" has "$work/edited.out" "edited.txt:$line: 'group' takes 7 value(s)"

# The companion stops mid-recording: the recorder writes what came by the duration.
printf 'client *\n  group 1 1 2 3 4 5 6\n  wait 50\n  group 2 7 8 9 10 11 12\n  wait 100000\n' >"$work/two.txt"
check "companion plays two groups" start_companion "$work/companionTwo.log" --scenario "$work/two.txt"
$run "$bin/quillarn-record$ext" --groups 5 --duration 3000 --out "$work/partial.txt" >/dev/null 2>"$work/partial.err" &
recorder=$!
wait_for "$work/companionTwo.log" 'group 2 integers'
check "companion stops while the recorder runs" stop_companion
wait $recorder
check "recorder: fewer groups than asked is exit 1" test $? -eq 1
check "recorder says how many came" has "$work/partial.err" "2 of 5 group(s) came in"
check "recorder wrote both groups" test "$(count "$work/partial.txt" '^  group ')" -eq 2

# Refused before attaching: an --out that cannot be written takes no slot.
check "companion starts" start_companion "$work/companionOut.log"
record --out "$work/missing/dir/r.txt" >/dev/null 2>"$work/out.err"
check "unwritable --out: exit 6" test $? -eq 6
check "unwritable --out: names the path given" has "$work/out.err" "cannot write '$work/missing/dir/r.txt': "
check "unwritable --out: not its temporary name" test "$(count "$work/out.err" '\.partial')" -eq 0
record --out "$work" >/dev/null 2>"$work/dir.err"
check "--out a directory: exit 6" test $? -eq 6
$run "$bin/quillarn-inspect$ext" --json >"$work/inspect.out" 2>&1
check "no slot was taken" has "$work/inspect.out" '"count":0'
# Hostile paths: nothing is written through a link, nor replaced but a file.
if [ -z "$run" ]; then
  mkdir -m 1777 "$work/shared" && printf 'precious\n' >"$work/shared/precious"
  # The recorder's process id is known before it starts: exec keeps the shell's.
  sh -c 'ln -s "$2/precious" "$2/r.txt.partial-$$" && exec "$1" --out "$2/r.txt"' sh "$bin/quillarn-record" "$work/shared" \
    >/dev/null 2>"$work/planted.err"
  check "a link at the temporary name: exit 6" exit_is $? 6
  check "a link at the temporary name: named" has "$work/planted.err" "cannot write '$work/shared/r.txt': its temporary name"
  check "a link at the temporary name: its target untouched" test "$(cat "$work/shared/precious")" = precious
  check "a link at the temporary name: no file made" test ! -e "$work/shared/r.txt"
  if [ "$(id -u)" -eq 0 ]; then
    mknod "$work/null" c "$(stat -c '%t' /dev/null)" "$(stat -c '%T' /dev/null)"
    record --groups 1 --out "$work/null" >/dev/null 2>"$work/null.err"
    check "--out a device node: exit 0" exit_is $? 0
    check "--out a device node: still the device" test -c "$work/null"
  fi
  mkfifo "$work/fifo"
  cat "$work/fifo" >"$work/from-fifo" &
  record --groups 1 --out "$work/fifo" >/dev/null 2>"$work/fifo.err"
  check "--out a pipe: exit 0" exit_is $? 0
  wait $!
  check "--out a pipe: still a pipe" test -p "$work/fifo"
  check "--out a pipe: the scenario came through" has "$work/from-fifo" "  group 1 "
  record --groups 1 --quiet --out /dev/stdout >"$work/dev-stdout.txt" 2>"$work/dev-stdout.err"
  check "--out /dev/stdout into a file: exit 0" exit_is $? 0
  check "--out /dev/stdout into a file: the scenario" has "$work/dev-stdout.txt" "  group 1 "
  record --groups 1 --quiet --out /dev/stdout 2>"$work/dev-stdout.err" | cat >"$work/dev-stdout-pipe.txt"
  check "--out /dev/stdout into a pipe: exit 0" exit_is "${PIPESTATUS[0]}" 0
  check "--out /dev/stdout into a pipe: the scenario" has "$work/dev-stdout-pipe.txt" "  group 1 "
else
  record --groups 1 --out NUL >/dev/null 2>"$work/nul.err"
  check "--out NUL: exit 0" exit_is $? 0
fi
if [ -z "$run" ] && command -v script >/dev/null; then # a terminal: natively, through script's pty
  script -qec "'$bin/quillarn-record' --duration 500 --out '$work/tty.txt'" /dev/null >"$work/tty.out" 2>&1
  check "on a terminal: a progress line" has "$work/tty.out" "quillarn-record: 0 group(s), 0.0 s"
  check "on a terminal: the file holds the scenario only" test "$(count "$work/tty.txt" 'quillarn-record:')" -eq 0
  script -qec "'$bin/quillarn-record' --duration 300 --quiet --out '$work/tty.txt'" /dev/null >"$work/quiet.out" 2>&1
  check "--quiet: no progress line" test ! -s "$work/quiet.out"
fi
# Ctrl-C ends a recording like its end: the file is written.
client=$(($(count "$work/companionOut.log" '^attach: ') + 1))
$run "$bin/quillarn-record$ext" --duration 0 --out "$work/ctrl-c.txt" >/dev/null 2>"$work/ctrl-c.err" &
recorder=$!
wait_for "$work/companionOut.log" "^client $client: group 3 integers"
if [ -n "$run" ]; then kill -TERM $recorder; else kill -INT $recorder; fi # wine-run passes TERM on as a Ctrl-C
wait $recorder
check "Ctrl-C ends a recording with exit 0" test $? -eq 0
check "Ctrl-C: the groups so far are written" test "$(count "$work/ctrl-c.txt" '^  group ')" -ge 2
check "companion stops cleanly" stop_companion

# A disk that fills while recording (a file size limit stands in for it): the
# recording stops at the group that does not fit, releases, and says so, rather
# than receiving everything and losing it all at the end.
# Its output refusing what comes ends a recording as a failed write (exit 6)
# with a message, whatever signal the system would send: the file size limit
# (SIGXFSZ, the limit standing in for a full disk), a reader that left
# (SIGPIPE), a stop request while the reader takes nothing; never a death by
# signal, never a temporary file left.
if [ -z "$run" ]; then
  check "companion for the full disk" start_companion "$work/companionFull.log" --interval 10
  # shellcheck disable=SC2086
  (ulimit -f 1; exec "$bin/quillarn-record" --groups 2000 --duration 60000 --out "$work/full.txt" $params) \
    >/dev/null 2>"$work/full.err"
  check "full disk: exit 6" test $? -eq 6
  check "full disk: stopped at once, released, said so" \
    grep -Eq "cannot write '$work/full.txt': File too large \(the file size limit, ulimit -f\); recording stopped after [0-9]{1,2} group\(s\) and released" "$work/full.err"
  check "full disk: no file, no partial file" test ! -e "$work/full.txt" -a "$(no_partial "$work/full.txt"; echo $?)" = 0
  check "companion stops cleanly" stop_companion

  check "companion for the stuck readers" start_companion "$work/companionStuck.log" --interval 1
  # A reader of a FIFO that reads a line and then nothing: the pipe fills and
  # the recorder's write blocks; SIGINT and SIGTERM each end it within the
  # second a stop allows.
  for sig in INT TERM; do
    rm -f "$work/stuck.fifo" && mkfifo "$work/stuck.fifo"
    exec 7<>"$work/stuck.fifo" # held open and never read: a reader that stopped
    "$bin/quillarn-record" --groups 0 --duration 0 --no-timing --poll-ms 0 --out "$work/stuck.fifo" \
      >/dev/null 2>"$work/stuck-$sig.err" &
    recorder=$!
    # Stuck once the emulator's log stands still: the recorder takes no more groups.
    last=-1
    for _ in $(seq 50); do
      size=$(wc -c <"$work/companionStuck.log")
      [ "$size" -eq "$last" ] && break
      last=$size
      sleep 0.2
    done
    start=$(date +%s%N)
    kill -"$sig" $recorder
    wait $recorder
    code=$?
    ms=$((($(date +%s%N) - start) / 1000000))
    exec 7<&-
    check "stuck reader, SIG$sig: exit 6 (was $code) within 2 s (took $ms ms)" test "$code" -eq 6 -a "$ms" -lt 2000
    check "stuck reader, SIG$sig: said so" has "$work/stuck-$sig.err" \
      "cannot write '$work/stuck.fifo': stopped while its reader took nothing; recording stopped after"
  done
  # A reader that leaves: the FIFO's, and standard output's (a pipe into head).
  rm -f "$work/gone.fifo" && mkfifo "$work/gone.fifo"
  head -c 100 "$work/gone.fifo" >/dev/null &
  "$bin/quillarn-record" --groups 0 --duration 20000 --no-timing --out "$work/gone.fifo" >/dev/null 2>"$work/gone.err"
  check "reader gone: exit 6, not SIGPIPE" test $? -eq 6
  check "reader gone: said so" has "$work/gone.err" "cannot write '$work/gone.fifo': its reader went away (Broken pipe)"
  "$bin/quillarn-record" --groups 0 --duration 20000 --no-timing 2>"$work/gone-stdout.err" | head -c 100 >/dev/null
  check "standard output's reader gone: exit 6, not SIGPIPE" test "${PIPESTATUS[0]}" -eq 6
  check "standard output's reader gone: said so" has "$work/gone-stdout.err" \
    "cannot write standard output: its reader went away (Broken pipe)"
  check "companion stops cleanly" stop_companion
fi

# Absent companion: said, non-zero, no box and no file.
record --out "$work/absent.txt" >"$work/absent.out" 2>&1
check "absent companion: exit 3" test $? -eq 3
check "absent companion: said so" has "$work/absent.out" "the companion is not running"
check "absent companion: and what to do" \
  has "$work/absent.out" "nothing recorded: start quillarn-companion, and wait for it with quillarn-inspect --wait"
check "absent companion: no notice without --notice" test "$(count "$work/absent.out" 'Not found Quillarn')" -eq 0
check "absent companion: no file" test ! -e "$work/absent.txt"
check "absent companion: no partial file" no_partial "$work/absent.txt"
if [ -z "$run" ]; then # under Wine the notice is a modal box
  record --notice >"$work/notice.out" 2>&1
  check "--notice: exit 3" test $? -eq 3
  check "--notice: the library's notice" has "$work/notice.out" "Quillarn: Not found Quillarn"
  check "--notice: and said so" has "$work/notice.out" "nothing recorded; the notice was shown"
fi

# A full block: the box's text as it is (natively on stderr), then what it means and what to do.
if [ -z "$run" ]; then
  check "companion starts with no slot left" start_companion "$work/full-block.log" --clients 4 --first-slot 25
  record 1 2 3 >"$work/refused.out" 2>&1
  check "full block: exit 4" test $? -eq 4
  check "full block: the box" has "$work/refused.out" "Quillarn: Error QL003"
  check "full block: what it means and what to do" has "$work/refused.out" \
    "quillarn-record: the attach failed, nothing recorded: the message box named the cause (Error QL001: no block to open, QL002: the block cannot be mapped, QL003: the block is full); quillarn-inspect --check says which, and what to do"
  check "companion stops cleanly" stop_companion
fi

# A copy away from the DLL (natively the build's run path always finds the library).
if [ -n "$run" ]; then
  mkdir "$work/alone" && cp "$bin/quillarn-record.exe" "$work/alone/"
  $run "$work/alone/quillarn-record.exe" >"$work/alone.out" 2>&1
  check "no library: exit 5" test $? -eq 5
  check "no library: says which and why" has "$work/alone.out" "quillarn-record: cannot load Quillarn_1_0.dll: "
  check "no library: says where it looked and what to do" has <(tr -d '\r' <"$work/alone.out") \
    "looked in the program's folder, the system folder, the 16-bit system folder, the Windows folder, the current folder, then the folders on PATH: put Quillarn_1_0.dll beside the program"
fi

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
