#!/usr/bin/env bash
# What another local user can do to a user's companion and tools, for real: as
# root, the script makes two unprivileged users of its own (a user and an
# intruder), removed at the end, and runs them in a private mount namespace
# with a /tmp of its own, so the fixed names an intruder would take there touch
# nothing of the machine. Native programs only. Without root it skips.
#   usage: other_users.sh BIN_DIR LIB_DIR
set -uo pipefail
if [ "$(id -u)" -ne 0 ] || ! command -v useradd >/dev/null || ! command -v setpriv >/dev/null; then
  echo "acting as other users needs root, useradd and setpriv"; exit 77
fi
if [ -z "${QUILLARN_PRIVATE_TMP:-}" ]; then
  exec unshare -m --propagation private env QUILLARN_PRIVATE_TMP=1 bash "$0" "$@"
fi
if [ "$QUILLARN_PRIVATE_TMP" = 1 ]; then
  # The tree itself may lie in /tmp (a clone made there): the outer /tmp stays
  # reachable on a tmpfs of the namespace's own, and the script starts again
  # from there, its paths mapped onto it.
  script=$(readlink -f "$0") bin_dir=$(readlink -f "$1") lib_dir=$(readlink -f "$2") keep=""
  for d in /mnt /srv /media /opt; do [ -d "$d" ] && { keep=$d; break; }; done
  { [ -n "$keep" ] && mount -t tmpfs quillarn-keep "$keep" && mkdir "$keep/outer-tmp" &&
    mount --bind /tmp "$keep/outer-tmp" && mount -t tmpfs -o mode=1777 quillarn-tmp /tmp; } ||
    { echo "cannot mount a private /tmp"; exit 1; }
  outside() { case $1 in /tmp/*) echo "$keep/outer-tmp/${1#/tmp/}" ;; *) echo "$1" ;; esac; }
  exec env QUILLARN_PRIVATE_TMP=2 bash "$(outside "$script")" "$(outside "$bin_dir")" "$(outside "$lib_dir")"
fi
. "$(dirname "$0")/e2e_common.sh"

# make_user VAR: a user of our own with a unique name, its home in $work.
made_users=()
make_user() {
  local name="ql${1}$$${RANDOM}" _
  for _ in $(seq 50); do # the user database is locked while someone else changes it
    useradd -M -N -d "$work/$name" -s /usr/sbin/nologin "$name" 2>"$work/useradd.err" && break
    sleep 0.2
  done
  id -u "$name" >/dev/null 2>&1 || { cat "$work/useradd.err"; exit 1; }
  made_users+=("$name")
  mkdir -m 700 "$work/$name"
  chown "$name:" "$work/$name"
  printf -v "$1" %s "$name"
}
remove_users() {
  local u
  for u in "${made_users[@]}"; do
    for _ in $(seq 50); do userdel "$u" 2>/dev/null && break; sleep 0.2; done
  done
}
trap 'remove_users; cleanup' EXIT
trap 'exit 143' TERM INT HUP # the users go also when the run is cut short
chmod 755 "$work"
make_user user
make_user intruder
user_uid=$(id -u "$user") intruder_uid=$(id -u "$intruder")

# as WHO [VAR=VALUE...] PROGRAM ARGS...: a program run as that user, with a
# plain environment (no XDG_RUNTIME_DIR unless given). as_exec becomes it, so
# `as_exec ... &` leaves its process id in $!.
as_exec() {
  local who=$1; shift
  exec setpriv --reuid="$who" --regid="$(id -g "$who")" --clear-groups \
    env -i HOME="$work/$who" PATH=/usr/bin:/bin LD_LIBRARY_PATH="$lib" "$@"
}
as() { (as_exec "$@"); }

case_tmp_name_taken_by_another_user() {
  # Without XDG_RUNTIME_DIR, an intruder who makes the folder an older version
  # used (/tmp/quillarn-UID, in sticky /tmp) keeps nobody from starting.
  as "$intruder" mkdir -m 777 "/tmp/quillarn-$user_uid"
  as_exec "$user" "$bin/quillarn-companion" --interval 5 >"$work/taken.log" 2>&1 &
  companion_pid=$!
  check "the user's companion starts" wait_for "$work/taken.log" '^ready:'
  check "in the user's own cache folder" has "$work/taken.log" "in $work/$user/.cache/quillarn,"
  as "$user" "$bin/quillarn-host" --groups 2 --timeout 20000 >"$work/taken-host.out" 2>&1
  check "the user's host gets its groups" test "$(grep -c '^host: group' "$work/taken-host.out")" -eq 2
  as "$user" "$bin/quillarn-inspect" --check >"$work/taken-check.out" 2>&1
  check "--check: a host can attach" has "$work/taken-check.out" "a host can attach now"
  check "companion stops cleanly" stop_companion
}

# says_whose OUT: the words a tool must say of a folder
# the intruder owns, and the advice it must not give.
says_whose() {
  local out=$1
  has "$out" "belongs to user $intruder (uid $intruder_uid), not to you" &&
    has "$out" "set XDG_RUNTIME_DIR to a directory of your own" &&
    ! grep -E "chmod|remove " "$out"
}

case_a_folder_another_user_owns_is_named_with_its_owner() {
  # Where the intruder owns the directory for named objects, or the folder it
  # is made in, the tools say whose it is and what to set instead; never to
  # chmod or remove what only its owner can change.
  mkdir -m 1777 /tmp/shared
  as "$intruder" mkdir -m 700 /tmp/shared/quillarn
  as "$user" XDG_RUNTIME_DIR=/tmp/shared "$bin/quillarn-inspect" --check >"$work/owned-check.out" 2>&1
  check "--check fails" exit_is $? 1
  check "--check says whose the runtime directory is" says_whose "$work/owned-check.out"
  as "$user" XDG_RUNTIME_DIR=/tmp/shared "$bin/quillarn-companion" >"$work/owned-companion.out" 2>&1
  check "the companion does not start" exit_is $? 1
  check "and says whose it is" says_whose "$work/owned-companion.out"
  # The cache folder in the user's home, made by the intruder before the user.
  mkdir -m 1777 "$work/$user/.cache" && chown "$intruder:" "$work/$user/.cache"
  as "$user" "$bin/quillarn-inspect" --check >"$work/cache-check.out" 2>&1
  check "--check fails (cache folder)" exit_is $? 1
  check "--check says whose the cache folder is" says_whose "$work/cache-check.out"
  rm -rf "$work/$user/.cache"
}

case_the_pipe_limit_that_refused_is_named() {
  # A user whose pipes take every page the kernel grants one user: the
  # companion names that limit and the user's use, not the largest pipe's size.
  command -v python3 >/dev/null || { echo "no python3 to hold pipes"; return 0; }
  local soft; soft=$(cat /proc/sys/fs/pipe-user-pages-soft)
  [ "$soft" -gt 0 ] || { echo "no pipe-user-pages-soft limit here"; return 0; }
  local fifo=$work/held
  mkfifo "$fifo" && chown "$user:" "$fifo"
  as_exec "$user" python3 -c '
import fcntl, os, sys
pipes = []
while True:
    r, w = os.pipe()
    try:
        fcntl.fcntl(w, 1031, 1 << 20)  # F_SETPIPE_SZ: refused once past the limit
    except OSError:
        break
    pipes.append((r, w))
print("held", len(pipes), flush=True)
open(sys.argv[1]).read()
' "$fifo" >"$work/held.out" 2>&1 &
  local holder=$!
  exec 8>"$fifo" # the holder lets go when this closes
  check "the user's pipes take their pages" wait_for "$work/held.out" '^held'
  as "$user" XDG_RUNTIME_DIR="$work/$user" "$bin/quillarn-companion" >"$work/pipes.out" 2>&1
  check "the companion does not start" exit_is $? 1
  check "it names pipe-user-pages-soft" has "$work/pipes.out" "(/proc/sys/fs/pipe-user-pages-soft) a user gets no larger pipes: a window takes 64"
  check "and the user's use" grep -qE "this user's pipes take [0-9]{5,} pages" "$work/pipes.out"
  check "not pipe-max-size" sh -c '! grep -q pipe-max-size "$1"' _ "$work/pipes.out"
  exec 8>&-
  wait "$holder"
}

case_a_lock_file_another_user_left() {
  # The release's lock: a lock file another user's release left in /tmp is
  # met without failing, also where fs.protected_regular refuses O_CREAT on it
  # (the usual setting); a lock another user holds is waited for only as long
  # as asked, with the holder named, and the wait gives way to SIGTERM.
  local hold_lock lock=/tmp/quillarn-release.lock setting settings rc holder sleeper began
  hold_lock=$(cd "$(dirname "$0")/.." && pwd)/scripts/hold-lock
  as "$intruder" sh -c 'umask 022; : >"$1"' _ "$lock"
  # The setting is the kernel's, for the whole machine: the second one is
  # tried only when asked, and put back at once.
  settings=$(cat /proc/sys/fs/protected_regular)
  [ -n "${QUILLARN_TEST_PROTECTED_REGULAR:-}" ] && settings="$settings $QUILLARN_TEST_PROTECTED_REGULAR"
  local kept; kept=$(cat /proc/sys/fs/protected_regular)
  for setting in $settings; do
    echo "$setting" >/proc/sys/fs/protected_regular
    as "$user" "$hold_lock" "$lock" 5 sh -c 'echo ran' >"$work/lockfile-$setting.out" 2>&1; rc=$?
    as "$user" flock -o "$lock" true 2>"$work/flock-$setting.err"
    local plain=$?
    echo "$kept" >/proc/sys/fs/protected_regular
    check "protected_regular=$setting: the run goes ahead" exit_is $rc 0
    check "protected_regular=$setting: and its command ran" has "$work/lockfile-$setting.out" "ran"
    [ "$setting" = 0 ] || check "protected_regular=$setting: where a plain flock fails" test "$plain" -ne 0
  done
  as_exec "$intruder" flock -o "$lock" sleep 60 &
  holder=$!
  for _ in $(seq 100); do grep -q " $holder " /proc/locks && break; sleep 0.05; done
  began=$(date +%s)
  as "$user" "$hold_lock" "$lock" 1 true >"$work/held.out" 2>&1; rc=$?
  check "a held lock: exit 75 at the limit" exit_is $rc 75
  check "within a few seconds" test $(( $(date +%s) - began )) -lt 10
  check "naming the holder" has "$work/held.out" "was not let go within 1 s (held by process $holder: flock -o $lock sleep 60)"
  as_exec "$user" "$hold_lock" "$lock" 60 true >"$work/held-term.out" 2>&1 &
  local waiter=$!
  check "the wait says what it waits for" wait_for "$work/held-term.out" "waiting at most 60 s for $lock (held by process $holder"
  kill -TERM "$waiter"
  timeout 5 tail --pid="$waiter" -f /dev/null
  check "SIGTERM ends the wait" test $? -eq 0
  sleeper=$(pgrep -P "$holder")
  kill "$holder" $sleeper 2>/dev/null; wait "$holder" 2>/dev/null
}

run_cases
