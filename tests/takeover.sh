#!/usr/bin/env bash
# Companions started at the same instant over what a killed one left: exactly
# one serves, every other exits 1 naming the one that runs, and a host attaches,
# round after round. Every other round a host holds the old block meanwhile.
#   usage: takeover.sh BIN_DIR LIB_DIR [RUNNER]   (QUILLARN_TAKEOVER_ROUNDS: how many rounds)
set -uo pipefail
. "$(dirname "$0")/e2e_common.sh"

program() { if [ -n "$run" ]; then pgrep -P "$1"; else echo "$1"; fi; }
starters=8
if [ -n "$run" ]; then rounds=${QUILLARN_TAKEOVER_ROUNDS:-10}; else rounds=${QUILLARN_TAKEOVER_ROUNDS:-40}; fi
several=0 # rounds in which more than one companion served

for round in $(seq "$rounds"); do
  start_companion "$work/killed.log" --clients 4 || { failures=$((failures + 1)); break; }
  hold_pid=""
  if [ $((round % 2)) -eq 0 ]; then
    $run "$bin/quillarn-host$ext" --groups 1000000 --timeout 60000 >/dev/null 2>&1 &
    hold_pid=$!
    wait_for "$work/killed.log" '^attach: client 1'
  fi
  kill -KILL "$(program "$companion_pid")"
  wait "$companion_pid" 2>/dev/null
  companion_pid=""

  # Each starter spins until the gate file shows, so all start within a moment.
  rm -f "$work/gate" "$work"/start-*.log
  pids=()
  for i in $(seq $starters); do
    (while [ ! -e "$work/gate" ]; do :; done; exec $run "$bin/quillarn-companion$ext" --clients 4) \
      >"$work/start-$i.log" 2>&1 &
    pids+=($!)
  done
  sleep 0.3
  touch "$work/gate"

  # The ones that do not serve exit; the one that serves gets ready.
  winner="" running=0 exits_ok=1
  for _ in $(seq 600); do
    running=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && running=$((running + 1)); done
    ready=$(grep -l '^ready:' "$work"/start-*.log 2>/dev/null | wc -l)
    [ "$running" -le 1 ] && [ "$ready" -ge 1 ] && break
    sleep 0.05
  done
  sleep 0.5 # a second one that serves would be ready by now too
  ready=$(grep -l '^ready:' "$work"/start-*.log 2>/dev/null | wc -l)
  named=()
  for i in $(seq $starters); do
    pid=${pids[$((i - 1))]}
    if kill -0 "$pid" 2>/dev/null; then
      [ -z "$winner" ] && winner=$pid
    else
      wait "$pid"
      rc=$?
      [ $rc -eq 1 ] || { exits_ok=0; echo "--- round $round, starter $i: exit $rc"; cat "$work/start-$i.log"; }
      named+=("$(tr -d '\r' <"$work/start-$i.log" | sed -n 's/.*another companion (process \([0-9]*\)) is running.*/\1/p')")
    fi
  done
  { [ "$ready" -gt 1 ] || [ "$running" -gt 1 ]; } && several=$((several + 1))
  check "round $round: exactly one serves" test "$ready" -eq 1 -a -n "$winner" -a "$running" -eq 1
  check "round $round: every other exits 1" test $exits_ok -eq 1 -a ${#named[@]} -eq $((starters - 1))
  distinct=$(printf '%s\n' "${named[@]}" | sort -u)
  check "round $round: the others name one process" test "$(printf '%s\n' "$distinct" | wc -l)" -eq 1 -a -n "$distinct"
  [ -z "$run" ] && check "round $round: the one that serves" test "$distinct" = "$winner"
  host --groups 1 --timeout 20000 >"$work/host.out"
  check "round $round: a host attaches and is answered" exit_is $? 0

  for pid in "${pids[@]}"; do # the only one that serves stops cleanly; with several, all are ended
    if [ "$pid" = "$winner" ] && [ "$ready" -eq 1 ] && [ "$running" -eq 1 ]; then
      companion_pid=$pid
      check "round $round: the one that serves stops cleanly" stop_companion
    elif kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$(program "$pid")" 2>/dev/null; wait "$pid" 2>/dev/null
    fi
  done
  if [ -n "$hold_pid" ]; then kill -KILL "$(program "$hold_pid")" 2>/dev/null; wait "$hold_pid" 2>/dev/null; fi
  [ -z "$run" ] && rm -f "$work"/quillarn/* # what a second companion may have left
done
echo "takeover: $rounds round(s) of $starters starters, $several with more than one serving"

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
