#!/usr/bin/env bash
# Throwaway signing keys for a test release, made fresh in DIR: an Authenticode
# certificate and its key (sign.crt, sign.key) and a minisign key pair for
# SHA256SUMS (sums.key, sums.pub). Never a release's own.
#   usage: release_keys.sh DIR
set -euo pipefail
dir=${1:?usage: release_keys.sh DIR}
rm -rf "$dir"
mkdir -p -m 700 "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:3072 -nodes -keyout sign.key -out sign.crt -days 2 -subj "/CN=Quillarn test release" \
  -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=codeSigning 2>/dev/null
minisign -G -W -p sums.pub -s sums.key >/dev/null
ls sign.crt sign.key sums.key sums.pub
