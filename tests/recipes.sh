#!/usr/bin/env bash
# The documents are tests: every recipe marked in a shipped document runs as
# written, from the release archives alone, with what a user's plain machine has.
# A recipe is a ```sh block right after a line
#   <!-- recipe: native -->            run natively, from the Linux tar.gz
#   <!-- recipe: wine -->              run with Windows programs under Wine, from the ZIP
#   <!-- recipe: native, 20 runs -->   (either kind) run that many times in a row
# Each run gets an empty folder, under one whose name has a space, with the
# archive unpacked into it, starts in the release's folder there (as the
# documents say), and runs with bash -e -o pipefail: any failing command fails
# the recipe. It sees only what a login gives: PATH=/usr/bin:/bin, a HOME, a
# private runtime directory, and for Wine the X display; `wine` is whatever the
# packages the documents name put on PATH, in HOME's default prefix; `rustc` is
# the installed toolchain's own folder on PATH, as a user's login puts it (a
# rustup proxy would look for its toolchains in the user's real HOME). A run's
# processes are ended after it, and a run has 300 s. A recipe that starts a host
# after `quillarn-inspect --wait` must stop when the wait fails (`|| exit`): a
# host started anyway may wait for ever on an error box nobody closes.
# QUILLARN_RECIPES=PATTERN runs only the recipes whose label matches.
#   usage: recipes.sh DIST_DIR
#     DIST_DIR  what scripts/release wrote (SHA256SUMS and the archives it names)
set -uo pipefail
dist=$(cd "${1:?usage: recipes.sh DIST_DIR}" && pwd)
limit=${QUILLARN_RECIPE_SECONDS:-300}
# Signals a caller ignored (nohup) are reset first: a recipe that stops a program
# with one would wait for ever.
if [ -z "${QUILLARN_SIGNALS_RESET:-}" ]; then
  exec env --default-signal QUILLARN_SIGNALS_RESET=1 "$0" "$@"
fi
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s '-screen 0 1024x768x24' "$0" "$@"
fi
command -v /usr/bin/wine >/dev/null || { echo "no /usr/bin/wine: install the packages the README names for Wine"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quillarn recipes.XXXXXX")
home=$work/home
mkdir -p "$home"
# What a user's shell has, and nothing of this build's.
user_path=/usr/bin:/bin
rust_sysroot=$(rustc --print sysroot 2>/dev/null) && [ -x "$rust_sysroot/bin/rustc" ] && user_path=$user_path:$rust_sysroot/bin
user_env=(env -i PATH="$user_path" HOME="$home" LANG=C.UTF-8)
wine_env=("${user_env[@]}" DISPLAY="$DISPLAY" ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"})
cleanup() {
  "${wine_env[@]}" wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The archives SHA256SUMS names: this release's, whatever else lies there.
[ -f "$dist/SHA256SUMS" ] || { echo "no SHA256SUMS in $dist: run scripts/release first"; exit 1; }
(cd "$dist" && sha256sum --strict --quiet -c SHA256SUMS) || { echo "the archives in $dist do not match SHA256SUMS"; exit 1; }
linux=$(awk '$2 ~ /-linux-x86_64\.tar\.gz$/ { print $2 }' "$dist/SHA256SUMS")
windows=$(awk '$2 ~ /-win64\.zip$/ { print $2 }' "$dist/SHA256SUMS")
[ -n "$linux" ] && [ -n "$windows" ] || { echo "SHA256SUMS names no Linux tar.gz or no Windows ZIP"; exit 1; }

passed=0 failed=0
outcome() { # outcome RC WHAT [LOG]: counts and reports a check beside the recipes
  if [ "$1" -eq 0 ]; then
    echo "ok   $2"
    passed=$((passed + 1))
  else
    echo "FAIL $2"
    [ -n "${3:-}" ] && sed 's/^/    /' "$3"
    failed=$((failed + 1))
  fi
}
# The README's check of a download, as given, beside the two main archives only.
verify=$(tar -xzOf "$dist/$linux" --wildcards '*/share/doc/Quillarn/README.md' | grep -m1 '^sha256sum ')
mkdir "$work/download"
cp "$dist/SHA256SUMS" "$dist/$linux" "$dist/$windows" "$work/download/"
[ -n "$verify" ] && (cd "$work/download" && "${user_env[@]}" bash -e -c "$verify") >"$work/verify.log" 2>&1 &&
  [ "$(grep -c ': OK$' "$work/verify.log")" -eq 2 ]
outcome $? "the README's download check '$verify', with the two main archives only" "$work/verify.log"
# The release notes name this build and give the same check.
name=${linux#Quillarn-}
name=${name%-linux-x86_64.tar.gz}
[ -f "$dist/RELEASE-NOTES.md" ] && [ "$(head -n 1 "$dist/RELEASE-NOTES.md")" = "# Quillarn $name" ] &&
  grep -qxF "$verify" "$dist/RELEASE-NOTES.md" && grep -q 'certutil -hashfile' "$dist/RELEASE-NOTES.md"
outcome $? "the release notes name $name and say how to check the download"

unpack() { # unpack ARCHIVE DIR: prints the release folder it made
  case $1 in
    *.zip) (cd "$2" && unzip -q "$dist/$1") ;;
    *) tar -xzf "$dist/$1" -C "$2" ;;
  esac || return 1
  echo "$2/$(ls -A "$2")"
}

# The recipes of one unpacked release, as files: KIND RUNS DOCUMENT LINE FILE per line.
extract() { # extract RELEASE_DIR OUT_DIR
  local release=$1 out=$2 doc
  while read -r doc; do
    awk -v doc="$doc" -v out="$out" '
      BEGIN { name = doc; gsub(/[^A-Za-z0-9]/, "_", name) }
      function fail(why) { printf "%s:%d: %s\n", doc, NR, why > "/dev/stderr"; bad = 1; exit 1 }
      in_block && /^```/ { in_block = 0; close(file); next }
      in_block && /quillarn-inspect(\.exe)? --wait/ && !/--wait[^|#]*\|\| exit/ {
        fail("--wait whose failure is not checked (|| exit): a host started after it may wait on a box for ever") }
      in_block { print > file; next }
      pending { if ($0 != "```sh") fail("a recipe mark must stand right before a ```sh block"); in_block = 1; pending = 0
                file = sprintf("%s/%s-%d.sh", out, name, NR)
                printf "%s %d %s %d %s\n", kind, runs, doc, NR - 1, file >> (out "/list"); next }
      /<!-- *recipe/ {
        if (!match($0, /^<!-- recipe: (native|wine)(, [0-9]+ runs)? -->$/)) fail("not a recipe mark: " $0)
        kind = ($0 ~ /recipe: native/) ? "native" : "wine"
        runs = 1
        if (match($0, /, [0-9]+ runs/)) runs = substr($0, RSTART + 2, RLENGTH - 7) + 0
        pending = 1; next }
      END { if (bad) exit 1; if (in_block || pending) { printf "%s: a recipe is not closed\n", doc > "/dev/stderr"; exit 1 } }
    ' "$release/$doc" || return 1
  done < <(cd "$release" && find . -name '*.md' | sed 's|^\./||' | LC_ALL=C sort)
}

runs_native=0 runs_wine=0
run_recipe() { # run_recipe KIND ARCHIVE FILE LABEL
  local kind=$1 archive=$2 file=$3 label=$4 dir release pid rc start ms env_=()
  dir=$(mktemp -d "$work/run.XXXXXX")
  release=$(unpack "$archive" "$dir") || { echo "FAIL $label: cannot unpack $archive"; failed=$((failed + 1)); return; }
  mkdir -m 700 "$dir/.run"
  if [ "$kind" = native ]; then
    env_=("${user_env[@]}" XDG_RUNTIME_DIR="$dir/.run")
  else
    env_=("${wine_env[@]}" XDG_RUNTIME_DIR="$dir/.run")
    "${wine_env[@]}" wineserver -w # the last run's server is gone, as between two sessions
  fi
  start=$(date +%s%N)
  # A session of its own, so whatever the recipe left running can be ended.
  "${env_[@]}" setsid bash -c 'cd "$1" && exec bash -e -o pipefail "$2"' _ "$release" "$file" \
    </dev/null >"$dir/.log" 2>&1 &
  pid=$!
  # The watchdog's sleep must not outlive it: it would hold ctest's output open.
  (sleep "$limit" & s=$!; trap 'kill $s; exit' TERM; wait $s && kill -TERM -- "-$pid") </dev/null >/dev/null 2>&1 &
  local watchdog=$!
  wait "$pid"
  rc=$?
  kill "$watchdog" 2>/dev/null; wait "$watchdog" 2>/dev/null
  ms=$((($(date +%s%N) - start) / 1000000))
  if [ "$kind" = wine ] && [ $rc -ne 0 ]; then
    "${env_[@]}" wine "$release/bin/quillarn-companion.exe" --stop >/dev/null 2>&1 # one left running would hold the name
  fi
  kill -TERM -- "-$pid" 2>/dev/null
  if [ $rc -eq 0 ]; then
    passed=$((passed + 1))
    echo "ok   $label ($ms ms)"
    rm -rf "$dir"
  else
    failed=$((failed + 1))
    echo "FAIL $label: exit $rc after $ms ms; the recipe:"
    sed 's/^/    /' "$file"
    echo "  its output:"
    sed 's/^/    /' "$dir/.log"
  fi
}

for archive in "$linux" "$windows"; do
  kind=native
  case $archive in *.zip) kind=wine ;; esac
  mkdir -p "$work/docs-$kind" "$work/recipes-$kind"
  release=$(unpack "$archive" "$work/docs-$kind") || { echo "cannot unpack $archive"; exit 1; }
  extract "$release" "$work/recipes-$kind" || { echo "FAIL the recipe marks in $archive"; exit 1; }
  [ -f "$work/recipes-$kind/list" ] || { echo "FAIL $archive: no recipe in its documents"; exit 1; }
  while read -r k runs doc line file; do
    [ "$k" = "$kind" ] || continue
    [ "$kind" = native ] && runs_native=$((runs_native + 1)) || runs_wine=$((runs_wine + 1))
    [ -n "${QUILLARN_RECIPES:-}" ] && ! [[ "$kind $doc:$line" =~ $QUILLARN_RECIPES ]] && continue
    for i in $(seq "$runs"); do
      label="$kind $doc:$line"
      [ "$runs" -gt 1 ] && label="$label, run $i of $runs"
      run_recipe "$kind" "$archive" "$file" "$label"
    done
  done <"$work/recipes-$kind/list"
done
# The companion started under Wine where there is no display says that is why.
release=$(unpack "$windows" "$(mktemp -d "$work/run.XXXXXX")") || exit 1
(cd "$release" && "${user_env[@]}" wine bin/quillarn-companion.exe --clients 4 >"$work/no-display.log" 2>&1 </dev/null)
rc=$?
[ $rc -eq 1 ] && tr -d '\r' <"$work/no-display.log" | grep -qF "no display (DISPLAY is not set)"
outcome $? "the companion without a display exits 1 ($rc) saying so" "$work/no-display.log"

[ $runs_native -gt 0 ] && [ $runs_wine -gt 0 ] || { echo "FAIL the documents mark no native or no Wine recipe"; failed=$((failed + 1)); }
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
