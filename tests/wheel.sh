#!/usr/bin/env bash
# The Python kit as a user gets it: the installed wheel goes into a fresh
# virtual environment of a user who cannot write the install prefix (as root:
# nobody, through setpriv), with no network, and its example host runs against
# the installed emulator. Then `pip install` of the repository's kit folder
# still works and leaves nothing behind in it.
#   usage: wheel.sh BUILD_DIR SOURCE_DIR PYTHON
set -uo pipefail
build=$1
source=$2
python=$3
work=$(mktemp -d)
companion_pid=""
cleanup() {
  [ -n "$companion_pid" ] && kill "$companion_pid" 2>/dev/null
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() { # check WHAT COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
has() { grep -qF -- "$2" "$1" || { echo "--- $1:"; cat "$1"; return 1; }; }
same() { diff -u "$1" "$2" || return 1; }
listing() { (cd "$1" && find . -printf '%p %s %T@\n' | LC_ALL=C sort); }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
wheel=$(ls "$prefix"/share/quillarn/python/quillarn-*-py3-none-any.whl 2>/dev/null)
check "the wheel is installed in share/quillarn/python" test -f "$wheel"

# The user: nobody when we are root, else ourselves with the prefix made read-only.
home=$work/home
mkdir -p "$home"
as=()
if [ "$(id -u)" -eq 0 ]; then
  as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  chmod 755 "$work"
  chown 65534:65534 "$home"
else
  chmod -R a-w "$prefix"
fi
check "the user cannot write the prefix" "${as[@]}" sh -c '! touch "$1/share/quillarn/python/x" 2>/dev/null' _ "$prefix"
listing "$prefix" >"$work/prefix.before"
env_of_user=("${as[@]}" env -i HOME="$home" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$home/run")
user() { "${env_of_user[@]}" "$@"; }
user mkdir -m 700 "$home/run"

venv=$home/venv
check "a fresh virtual environment" user "$python" -m venv "$venv"
check "pip installs the wheel, with no index" \
  user "$venv/bin/python" -m pip install --no-index --no-cache-dir --disable-pip-version-check -q "$wheel"
user "$venv/bin/python" -c 'import quillarn; print(quillarn.__file__, quillarn.VERSION_STRING)' >"$work/import.out" 2>&1
check "quillarn imports from the environment" has "$work/import.out" "$venv/lib/"
check "nothing was written into the prefix" same "$work/prefix.before" <(listing "$prefix")

# The example host from the environment against the installed emulator; the
# library through LD_LIBRARY_PATH, as the kit's README says.
"${env_of_user[@]}" "$prefix/bin/quillarn-companion" --interval 5 >"$work/companion.log" 2>&1 & # its own pid, for the signal
companion_pid=$!
check "the emulator is ready for a host" user "$prefix/bin/quillarn-inspect" --wait
user LD_LIBRARY_PATH="$prefix/lib" "$venv/bin/python" "$prefix/share/quillarn/python/examples/host.py" \
  --groups 3 1 2 3 4 5 6 7 8 9 10 >"$work/host.out" 2>&1
check "the example host gets three groups" test $? -eq 0
check "the first group, with status 24" has "$work/host.out" \
  "host: group 1: integers 1 2 3 4 decimals 9.00 10.00 info 1 0 status 24 (Ql(37)=5432 Tsig=1)"
check "and releases" has "$work/host.out" "host: 3 group(s) received, released"
kill -INT "$companion_pid"
wait "$companion_pid"
check "the emulator stops cleanly" test $? -eq 0
companion_pid=""

# From the repository: pip builds the kit folder in place (no network: the
# build backend from the system, so no build isolation) and writes nothing there.
kit=$source/bindings/python
listing "$kit" >"$work/kit.before"
"$python" -m venv --system-site-packages "$work/dev" >/dev/null
check "pip install of the repository's kit folder" \
  "$work/dev/bin/python" -m pip install --no-index --no-build-isolation --no-cache-dir --disable-pip-version-check -q "$kit"
(cd "$work" && "$work/dev/bin/python" -c 'import quillarn; print(quillarn.__file__)') >"$work/dev-import.out" 2>&1
check "the package imports from the environment" has "$work/dev-import.out" "$work/dev/lib/"
check "no build files left in the kit folder" same "$work/kit.before" <(listing "$kit")

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
