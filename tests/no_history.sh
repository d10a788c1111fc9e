#!/usr/bin/env bash
# A tree without history, as `git archive` and the source tarball give it (the
# tracked files as they are in the working tree, nothing untracked), in a folder
# whose path has a space: it configures, builds, installs and passes the suite
# of a workflow preset, as a clone does.
#   usage: tests/no_history.sh [PRESET]   (PRESET: native unless named)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-native}
# Under this clone's build folder, not /tmp: the tests that give themselves a
# private /tmp would hide a tree there. Git must not find this clone above it.
mkdir -p build
work=$(mktemp -d "$PWD/build/no-history.XXXXXX")
chmod 755 "$work" # as a clone is: the tests' made users run its programs
export GIT_CEILING_DIRECTORIES=$work
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
tree="$work/without history"
mkdir "$tree"
# stash create: a commit of the tracked files as they are, touching nothing.
snapshot=""
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  snapshot=$(git -c user.name=no-history -c user.email=no-history@localhost stash create)
git archive --format=tar "${snapshot:-HEAD}" | tar -x -C "$tree"
[ ! -e "$tree/.git" ] || { echo "no_history: the copy has a .git" >&2; exit 1; }
echo "no_history: $(git rev-parse --short "${snapshot:-HEAD}") without history in '$tree', preset $preset"
cd "$tree"
scripts/setup # as a clone does first
cmake --workflow --preset "$preset"
