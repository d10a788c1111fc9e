#!/usr/bin/env bash
# A C host built for the MSVC ABI (clang for x86_64-pc-windows-msvc, lld-link)
# against the shipped import library Quillarn_1_0.lib alone, run under Wine:
# first with no companion, then attach, three groups and release against the
# emulator, printing what quillarn-host prints for the same parameters.
#   usage: msvc_host.sh BIN_DIR IMPORT_LIBRARY RUNNER CLANG LLD_LINK DLLTOOL
set -uo pipefail
implib=$2 clang=$4 lld_link=$5 dlltool=$6
script_args=("$@")
. "$(dirname "$0")/e2e_common.sh" "$1" "$1" "$3"
src=$(cd "$(dirname "$0")/.." && pwd)

# kernel32's import library from the five names the host calls: no Windows SDK here.
"$dlltool" -m i386:x86-64 -d "$src/tests/msvc/kernel32.def" -l "$work/kernel32.lib" || exit 1
"$clang" --target=x86_64-pc-windows-msvc -ffreestanding -fno-builtin -O2 -Wall -Wextra -Werror \
  -I"$src/include" -c "$src/tests/msvc/host_msvc.c" -o "$work/host.obj" || exit 1
mkdir "$work/app"
"$lld_link" /nologo /entry:start /subsystem:console /nodefaultlib /out:"$work/app/host_msvc.exe" \
  "$work/host.obj" "$implib" "$work/kernel32.lib" || exit 1
# Beside the program, where Windows looks first.
cp "$bin/Quillarn_1_0.dll" "$work/app/"
msvc_host() { $run "$work/app/host_msvc.exe" | tr -d '\r'; return "${PIPESTATUS[0]}"; }

msvc_host >"$work/absent.txt"
check "absent companion: exit 2" exit_is $? 2
check "absent companion: FZPO says not found, T=0" same "$work/absent.txt" <(echo "host: the companion is not running (T=0, FZPO=4294901775)")

start_companion "$work/companion.log" --clients 4 --interval 20 || exit 1
msvc_host >"$work/msvc.txt"
check "against the emulator: exit 0" exit_is $? 0
host --groups 3 1 2 3 4 5 6 7 8 9 10 >"$work/c.txt"
check "the C host: exit 0" exit_is $? 0
check "attached, verified, three groups, released" has "$work/msvc.txt" "host: 3 group(s) received, released"
check "the MSVC host was client 1" has "$work/msvc.txt" "info 1 0 status 24"
# The emulator's answers depend on the parameters, the group's number and (the
# first info word) the client's number only.
sed -E 's/ info [0-9]+ / info N /' "$work/msvc.txt" >"$work/msvc.cmp"
sed -E 's/ info [0-9]+ / info N /' "$work/c.txt" >"$work/c.cmp"
check "the same lines as the C host" same "$work/c.cmp" "$work/msvc.cmp"
check "the emulator stopped cleanly" stop_companion
[ "$failures" -eq 0 ]
