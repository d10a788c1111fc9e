#!/usr/bin/env bash
# What scripts/release refuses before it builds anything: a key file inside the
# repository (given directly or through a link from outside), a key that is not
# the project's, options that do not go together; and a wait for another
# release of the clone that has a limit.
#   usage: release_refusals.sh SOURCE_DIR
set -uo pipefail
source_dir=$(cd "${1:?usage: release_refusals.sh SOURCE_DIR}" && pwd -P)
release=$source_dir/scripts/release
work=$(mktemp -d)
holder=""
trap '[ -z "$holder" ] || kill -- "-$holder" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
expect() { # expect WHAT RC FRAGMENT COMMAND...: COMMAND exits RC saying FRAGMENT
  local what=$1 rc=$2 fragment=$3 out got
  shift 3
  out=$("$@" 2>&1); got=$?
  if [ "$got" = "$rc" ] && [[ $out == *"$fragment"* ]]; then echo "ok   $what"; else
    echo "FAIL $what: exit $got, want $rc with '$fragment': $out" | head -n 5; failures=$((failures + 1)); fi
}

minisign -G -W -p "$work/sums.pub" -s "$work/sums.key" >/dev/null
minisign -G -W -p "$work/other.pub" -s "$work/other.key" >/dev/null
mkdir "$work/keys-theirs" "$work/keys-ours"
cp "$work/other.pub" "$work/keys-theirs/minisign.pub"
cp "$work/sums.pub" "$work/keys-ours/minisign.pub"
secret_in_tree=$source_dir/tests/release_refusals.sh # any file inside the tree stands for a key put there
ln -s "$secret_in_tree" "$work/link-into-tree.key"

expect "a key inside the repository" 2 "lies inside the repository" "$release" --check-keys --sums-key="$secret_in_tree"
expect "a key reached through a link into the repository" 2 "lies inside the repository" \
  "$release" --check-keys --sums-key="$work/link-into-tree.key"
expect "a signing key inside the repository" 2 "lies inside the repository" \
  "$release" --check-keys --sign-cert="$work/sums.pub" --sign-key "$secret_in_tree"
expect "a minisign key that is not the project's" 2 "is not the one in" \
  env QUILLARN_PROJECT_KEYS="$work/keys-theirs" "$release" --check-keys --sums-key="$work/sums.key"
expect "the project's own minisign key" 0 "may sign" \
  env QUILLARN_PROJECT_KEYS="$work/keys-ours" "$release" --check-keys --sums-key="$work/sums.key"
expect "a test's key, said to be one" 0 "may sign" \
  env QUILLARN_PROJECT_KEYS="$work/keys-theirs" "$release" --check-keys --test-keys --sums-key="$work/sums.key"
expect "a timestamp server without a certificate" 2 "needs --sign-cert" "$release" --check-keys --timestamp-url=http://127.0.0.1:9
expect "an unknown option" 2 "see scripts/release --help" "$release" --sign
expect "a lock wait that is not seconds" 2 "whole number of seconds" "$release" --check-keys --lock-wait=soon
expect "--help lists every option" 0 "--timestamp-url=URL" "$release" --help

# Another release of this clone holds it: this one gives up after its limit.
setsid flock -o "$source_dir" -c "touch '$work/held'; sleep 40" >/dev/null 2>&1 </dev/null &
holder=$!
for _ in $(seq 50); do [ -e "$work/held" ] && break; sleep 0.1; done
start=$SECONDS
expect "a release waiting for another gives up at --lock-wait" 75 "was not let go within 1 s (held by process" "$release" --lock-wait=1 --out="$work/out"
[ $((SECONDS - start)) -lt 30 ] || { echo "FAIL the wait took $((SECONDS - start)) s"; failures=$((failures + 1)); }
[ ! -e "$work/out" ] || { echo "FAIL a refused release wrote $work/out"; failures=$((failures + 1)); }

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
