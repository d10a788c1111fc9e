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
git clone -q "$source" "$clone" || exit 1
(cd "$clone" && git ls-files -z | xargs -0 rm -f)
(cd "$source" && git ls-files -z | tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -x -C "$clone"
cp -a "$source/scripts/sbom-check/node_modules" "$clone/scripts/sbom-check/"
[ "$(git -C "$clone" rev-parse HEAD)" = "$(git -C "$source" rev-parse HEAD)" ] || { echo "the clone is at another commit"; exit 1; }

# Another umask and a time zone far from UTC (UTC+14, at other dates than UTC).
case "$(umask)" in 0002) mask=0022 ;; *) mask=0002 ;; esac
echo "second build: $clone, umask $mask, TZ=Pacific/Kiritimati"
mkdir "$work/keys"
cp "$keys/sign.crt" "$keys/sign.key" "$keys/sums.key" "$work/keys/"
as_user=()
if [ "$(id -u)" = 0 ] && command -v useradd >/dev/null && command -v unshare >/dev/null; then
  user=qlrb$$
  useradd -M -d "$work/home" -s /bin/bash "$user" || exit 1
  mkdir "$work/home" "$work/tmp"
  chmod 755 "$work"
  chown -R "$user:" "$work/home" "$work/tmp" "$work/another place" "$work/keys"
  mkdir "$work/dist" && chown "$user:" "$work/dist"
  # No network: a namespace with only the loopback up.
  as_user=(unshare --net sh -c 'ip link set lo up 2>/dev/null; exec "$@"' _
    runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" TMPDIR="$work/tmp" LANG=de_DE.UTF-8 TZ=Pacific/Kiritimati)
  echo "second build as $user, offline"
fi
if ! (umask "$mask" && cd "$clone" && TZ=Pacific/Kiritimati "${as_user[@]}" scripts/release --worktree --out="$work/dist" \
  --sign-cert="$work/keys/sign.crt" --sign-key="$work/keys/sign.key" --sums-key="$work/keys/sums.key" --test-keys) >"$work/release.log" 2>&1; then
  tail -n 40 "$work/release.log"
  echo "the second release failed"
  exit 1
fi

# Every file, then every member of every archive, so a difference is named.
bad=0
for f in $(cd "$dist" && awk '{ print $2 }' SHA256SUMS) SHA256SUMS SHA256SUMS.minisig RELEASE-NOTES.md; do
  if cmp -s "$dist/$f" "$work/dist/$f"; then
    echo "same: $f $(cd "$dist" && sha256sum "$f" | cut -d" " -f1)"
    continue
  fi
  bad=1
  echo "DIFFERS: $f"
  mkdir -p "$work/a/$f" "$work/b/$f"
  case "$f" in
    *.zip) unzip -q "$dist/$f" -d "$work/a/$f"; unzip -q "$work/dist/$f" -d "$work/b/$f"
      zipinfo -l "$dist/$f" | sed 1d >"$work/a/$f.list"; zipinfo -l "$work/dist/$f" | sed 1d >"$work/b/$f.list" ;;
    *.tar.gz) tar -xzf "$dist/$f" -C "$work/a/$f"; tar -xzf "$work/dist/$f" -C "$work/b/$f"
      tar -tvzf "$dist/$f" >"$work/a/$f.list"; tar -tvzf "$work/dist/$f" >"$work/b/$f.list" ;;
    *) continue ;;
  esac
  diff "$work/a/$f.list" "$work/b/$f.list" | head -n 20
  diff -rq "$work/a/$f" "$work/b/$f" | sed "s|$work/[ab]/||g"
done
[ $bad = 0 ] && echo "both releases are the same, byte for byte"
exit $bad
