#!/usr/bin/env bash
# The Windows runner here: against the release folder's ZIP, with a mingw build's
# proof programs and wrong DLLs, every Windows program run under that build's
# Wine prefix on a private X display, one wineserver for the whole run.
#   tests/windows/runner_wine.sh RELEASE_DIR MINGW_BUILD ARTIFACTS [runner.py options]
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: runner_wine.sh RELEASE_DIR MINGW_BUILD ARTIFACTS [runner.py options]" >&2; exit 2; }
release=$1 build=$2 artifacts=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$artifacts"
exec xvfb-run -a -s '-screen 0 1024x768x24' bash -c '
  build=$1 release=$2 artifacts=$3 runner=$4
  shift 4
  "$build/wine-run" --server-up
  python3 "$runner" --release "$release" --proofs "$build/bin" --wrong "$build/wrong" --artifacts "$artifacts" \
    --wine "$build/wine-run" "$@"
  rc=$?
  "$build/wine-run" --kill-server
  exit $rc' bash "$build" "$release" "$artifacts" "$here/runner.py" "$@"
