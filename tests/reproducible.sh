#!/usr/bin/env bash
# The release is reproducible: built again from a clone of SOURCE at another
# path (with a space), with another umask, time zone and locale, it gives the
# same archives, byte for byte, as the ones in DIST. Run as root, the second
# build is made by an unprivileged user the test makes, with no network at all
# (the clone's node packages copied in, as that user's scripts/setup would have
# left them). Every file that differs is named.
#   usage: reproducible.sh SOURCE DIST KEYS
#     SOURCE  the tree DIST's release was built from (scripts/release --worktree)
#     DIST    what that release wrote
#     KEYS    the keys it was signed with (release_keys.sh)
set -uo pipefail
source=$(cd "${1:?usage: reproducible.sh SOURCE DIST KEYS}" && pwd)
dist=$(cd "${2:?usage: reproducible.sh SOURCE DIST KEYS}" && pwd)
keys=$(cd "${3:?usage: reproducible.sh SOURCE DIST KEYS}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quillarn-reproducible.XXXXXX")
user=""
trap 'rm -rf "$work"; [ -z "$user" ] || userdel "$user" 2>/dev/null' EXIT

# A clone at a deeper, longer path, holding the same working tree as SOURCE.
clone="$work/another place/for/the clone"
git clone -q --no-hardlinks "$source" "$clone" || exit 1 # copies: the clone is handed to another user
(cd "$clone" && git ls-files -z | xargs -0 rm -f)
(cd "$source" && git ls-files -z | tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -x -C "$clone"
cp -a "$source/scripts/sbom-check/node_modules" "$clone/scripts/sbom-check/"
[ "$(git -C "$clone" rev-parse HEAD)" = "$(git -C "$source" rev-parse HEAD)" ] || { echo "the clone is at another commit"; exit 1; }

# Another umask and a time zone far from UTC (UTC+14, at other dates than UTC).
case "$(umask)" in 0002) mask=0022 ;; *) mask=0002 ;; esac
echo "second build: $clone, umask $mask, TZ=Pacific/Kiritimati"
mkdir "$work/keys"
cp "$keys/sign.crt" "$keys/sign.key" "$keys/sums.key" "$work/keys/"
as_user=(env TZ=Pacific/Kiritimati)
if [ "$(id -u)" = 0 ] && command -v useradd >/dev/null && command -v unshare >/dev/null; then
  user=qlrb$$
  useradd -M -d "$work/home" -s /bin/bash "$user" || exit 1
  mkdir "$work/home" "$work/tmp"
  chmod 755 "$work"
  chown -R "$user:" "$work/home" "$work/tmp" "$work/another place" "$work/keys"
  # No network: a namespace with only the loopback up.
  as_user=(unshare --net sh -c 'ip link set lo up 2>/dev/null; exec "$@"' _
    runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" TMPDIR="$work/tmp" LANG=de_DE.UTF-8 TZ=Pacific/Kiritimati)
  echo "second build as $user, offline"
fi
# scripts/rebuild: the packages against BUILDINFO, the release again, every file compared.
(umask "$mask" && cd "$clone" && "${as_user[@]}" scripts/rebuild "$dist" -- --worktree \
  --sign-cert="$work/keys/sign.crt" --sign-key="$work/keys/sign.key" --sums-key="$work/keys/sums.key" --test-keys)
