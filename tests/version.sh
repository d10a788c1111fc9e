#!/usr/bin/env bash
# The name a build gets, on a history made here: the release only from a commit
# whose CHANGELOG lists nothing under [Unreleased] and dates the version's
# section; every other commit a snapshot counted from the commit that set the
# version, whatever tags a clone has or lacks.
#   usage: version.sh VERSION_CMAKE
set -uo pipefail
script=$(readlink -f "${1:?usage: version.sh VERSION_CMAKE}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
name() { cmake -DSOURCE="$1" -DMODE="$2" -P "$script" 2>&1; }
expect() { # expect WHAT GOT WANT
  if [ "$2" = "$3" ]; then echo "ok   $1: $2"; else echo "FAIL $1: got '$2', want '$3'"; failures=$((failures + 1)); fi
}
refused() { # refused WHAT DIR FRAGMENT: no release, for that reason
  local out
  if out=$(name "$2" release); then
    echo "FAIL $1: released as $out"; failures=$((failures + 1))
  else
    case $out in *"$3"*) echo "ok   $1: refused ($3)" ;; *) echo "FAIL $1: $out"; failures=$((failures + 1)) ;; esac
  fi
}

repo=$work/repo
mkdir "$repo" && cd "$repo" || exit 1
git init -q -b main . && git config user.email t@example.org && git config user.name t
changelog() { # changelog UNRELEASED_ENTRY SECTION
  printf '# Changelog\n\n## [Unreleased]\n\n### Added\n%s\n## %s\n\n- First.\n' "$1" "$2" >CHANGELOG.md
}
commit() { git add -A && git commit -qm "$1" && git rev-parse --short=7 HEAD; }

echo 'project(Quillarn VERSION 1.1.0 LANGUAGES C)' >CMakeLists.txt
changelog "" "[1.1.0] - 2026-12-25"
a=$(commit "1.1.0")
expect "the release commit, auto" "$(name "$repo" auto)" 1.1.0
expect "the release commit, release" "$(name "$repo" release)" 1.1.0
expect "the release commit, snapshot" "$(name "$repo" snapshot)" "1.1.0-dev.0+g$a"

changelog "- Something new." "[1.1.0] - 2026-12-25"
b=$(commit "an entry")
expect "an entry under [Unreleased]" "$(name "$repo" auto)" "1.1.0-dev.1+g$b"
refused "an entry under [Unreleased]" "$repo" "lists changes under [Unreleased]"

# An entry straight under the heading, with no subsection before it, is one too.
printf '# Changelog\n\n## [Unreleased]\n- Right under the heading.\n\n## [1.1.0] - 2026-12-25\n\n- First.\n' >CHANGELOG.md
refused "an entry right under [Unreleased]" "$repo" "lists changes under [Unreleased]"
changelog "- Something new." "[1.1.0] - 2026-12-25"

git tag v0.9.0 "$a" && git tag v7.0.0
echo readme >README.md
c=$(commit "a readme")
changelog "- Something new.
- And more." "[1.1.0] - 2026-12-25"
d=$(commit "another entry")
expect "two commits later, tags or not" "$(name "$repo" auto)" "1.1.0-dev.3+g$d"
git clone -q --no-tags "$repo" "$work/clone"
expect "a clone without tags" "$(name "$work/clone" snapshot)" "1.1.0-dev.3+g$d"

sed -i 's/VERSION 1.1.0/VERSION 1.2.0/' CMakeLists.txt
changelog "" "[1.2.0]"
e=$(commit "1.2.0, undated")
expect "the commit that sets a version counts from 0" "$(name "$repo" auto)" "1.2.0-dev.0+g$e"
refused "a version without a dated section" "$repo" "no dated section for 1.2.0"

mkdir "$work/copy" && git archive HEAD | tar -x -C "$work/copy"
expect "sources without history" "$(name "$work/copy" snapshot)" "1.2.0-dev"
changelog "" "[1.2.0] - 2026-12-26"
cp CHANGELOG.md "$work/copy/"
expect "sources without history, dated and nothing unreleased" "$(name "$work/copy" release)" "1.2.0"

# A configure given the name (sources without history): only the version itself
# or a snapshot of it, whole, and the wheel's PEP 440 name in its normal form.
project=$work/configured
mkdir "$project"
cp "$repo/CHANGELOG.md" "$project/"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(Quillarn VERSION 1.2.0 LANGUAGES NONE)\ninclude("%s")\nmessage(STATUS "named ${QUILLARN_BUILD_VERSION} ${QUILLARN_VERSION_PEP440} ${QUILLARN_VERSION_BUILD}")\n' \
  "$script" >"$project/CMakeLists.txt"
configured() { # configured FULL: what the build is named, or "refused"
  rm -rf "$project/build"
  local out
  out=$(cmake -S "$project" -B "$project/build" -DQUILLARN_VERSION_FULL="$1" 2>&1) || { echo refused; return; }
  echo "$out" | sed -n 's/^-- named //p'
}
while IFS='|' read -r full want; do
  expect "QUILLARN_VERSION_FULL=$full" "$(configured "$full")" "$want"
done <<'TABLE'
1.2.0|1.2.0 1.2.0 0
1.2.0-dev|1.2.0-dev 1.2.0.dev0 0
1.2.0-dev.3+gabcdef0|1.2.0-dev.3+gabcdef0 1.2.0.dev3+gabcdef0 3
1.2.0junk|refused
1.2.0-dev.3+gabcdef0 junk|refused
1.2.0-dev.3+gabcdefX|refused
x1.2.0|refused
1.1.0|refused
TABLE

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
