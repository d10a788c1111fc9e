#!/usr/bin/env bash
# The release's SBOM writer on a small folder of its own: every regular file
# listed once with its checksums and no link among them, the SPDX document
# using only the fields the SPDX 2.3 schema has, and both documents passing the
# offline validator (CycloneDX schema, SPDX licence expressions), which must
# refuse a broken document of each kind.
#   usage: sbom.sh SOURCE_DIR
set -uo pipefail
source_dir=$(readlink -f "${1:?usage: sbom.sh SOURCE_DIR}")
validate=$source_dir/scripts/sbom-check/validate.cjs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

folder="$work/Quillarn-9.9.9-test"
mkdir -p "$folder/lib" "$folder/bin" "$folder/share/doc/Quillarn"
printf 'library' >"$folder/lib/libQuillarn_1_0.so.9.9.9"
ln -s libQuillarn_1_0.so.9.9.9 "$folder/lib/libQuillarn_1_0.so.1"
ln -s libQuillarn_1_0.so.1 "$folder/lib/libQuillarn_1_0.so"
ln -s ../lib "$folder/bin/lib-link" # a link to a folder: neither walked into nor listed
printf 'tool' >"$folder/bin/quillarn-host"
printf 'notes' >"$folder/share/doc/Quillarn/with space.txt"
printf 'version: 9.9.9\npackages:\n  gcc-12 12.2.0-14\n  osslsigncode 2.5-4\nsystem: test\n' >"$work/BUILDINFO"
spdx=$folder/share/doc/Quillarn/quillarn.spdx.json
cdx=$folder/share/doc/Quillarn/quillarn.cdx.json
# Two runtimes from one package (GCC's libgcc and libquadmath) are one package under both licences.
sbom_args=(--name=Quillarn-9.9.9-test --package-version=9.9.9 --commit=0123abc --epoch=1700000000
  --buildinfo="$work/BUILDINFO" --linked="gcc-12-base=12.2.0-14=GPL-3.0-or-later WITH GCC-exception-3.1"
  --linked="gcc-12-base=12.2.0-14=LGPL-2.1-or-later" --linked="fp-units-rtl=3.2.2=LicenseRef-FPC-modified-LGPL"
  --skip=share/doc/Quillarn/quillarn.spdx.json --skip=share/doc/Quillarn/quillarn.cdx.json)
python3 "$source_dir/scripts/sbom" "${sbom_args[@]}" --spdx="$spdx" --cyclonedx="$cdx" "$folder" || fail "the writer failed"

python3 - "$folder" "$spdx" "$cdx" <<'PY' || failures=$((failures + 1))
import hashlib, json, os, sys
folder, spdx_path, cdx_path = sys.argv[1:]
spdx, cdx = json.load(open(spdx_path)), json.load(open(cdx_path))
bad = []
want = {}
for top, dirs, names in os.walk(folder):
    for name in names:
        path = os.path.join(top, name)
        rel = os.path.relpath(path, folder)
        if not os.path.islink(path) and not rel.endswith((".spdx.json", ".cdx.json")):
            want[rel] = hashlib.sha256(open(path, "rb").read()).hexdigest()
listed = [f["fileName"] for f in spdx["files"]]
if sorted(listed) != sorted("./" + r for r in want):
    bad.append(f"SPDX files {sorted(listed)}, want the regular files {sorted(want)}")
for f in spdx["files"]:
    sums = {c["algorithm"]: c["checksumValue"] for c in f["checksums"]}
    if sums.get("SHA256") != want.get(f["fileName"][2:]):
        bad.append(f"SPDX checksum of {f['fileName']}")
cdx_files = {c["name"]: {h["alg"]: h["content"] for h in c["hashes"]} for c in cdx["components"] if c["type"] == "file"}
if {n: h.get("SHA-256") for n, h in cdx_files.items()} != want:
    bad.append(f"CycloneDX files {sorted(cdx_files)}, want {sorted(want)}")
# The SPDX 2.3 schema's properties (no others are allowed) and its required ones.
allowed = {
    "document": ({"SPDXID", "annotations", "comment", "creationInfo", "dataLicense", "externalDocumentRefs",
                  "hasExtractedLicensingInfos", "name", "relationships", "revieweds", "spdxVersion",
                  "documentNamespace", "documentDescribes", "packages", "files", "snippets"},
                 {"SPDXID", "creationInfo", "dataLicense", "name", "spdxVersion", "documentNamespace"}),
    "package": ({"SPDXID", "annotations", "attributionTexts", "builtDate", "checksums", "comment", "copyrightText",
                 "description", "downloadLocation", "externalRefs", "filesAnalyzed", "hasFiles", "homepage",
                 "licenseComments", "licenseConcluded", "licenseDeclared", "licenseInfoFromFiles", "name",
                 "originator", "packageFileName", "packageVerificationCode", "primaryPackagePurpose", "releaseDate",
                 "sourceInfo", "summary", "supplier", "validUntilDate", "versionInfo"},
                {"SPDXID", "name", "downloadLocation"}),
    "file": ({"SPDXID", "annotations", "artifactOfs", "attributionTexts", "checksums", "comment", "copyrightText",
              "fileContributors", "fileDependencies", "fileName", "fileTypes", "licenseComments", "licenseConcluded",
              "licenseInfoInFiles", "noticeText"},
             {"SPDXID", "fileName", "checksums"}),
}
def fields(kind, obj, where):
    extra, missing = set(obj) - allowed[kind][0], allowed[kind][1] - set(obj)
    if extra or missing:
        bad.append(f"{where}: fields not in the SPDX 2.3 schema {sorted(extra)}, required ones missing {sorted(missing)}")
fields("document", spdx, "document")
for i, p in enumerate(spdx["packages"]):
    fields("package", p, f"packages[{i}]")
for i, f in enumerate(spdx["files"]):
    fields("file", f, f"files[{i}]")
gcc = [c for c in cdx["components"] if c.get("name") == "gcc-12-base"]
if len(gcc) != 1 or gcc[0]["licenses"] != [{"expression": "(GPL-3.0-or-later WITH GCC-exception-3.1) AND LGPL-2.1-or-later"}]:
    bad.append(f"one package of two runtimes: {gcc}")
refs = {e["licenseId"] for e in spdx.get("hasExtractedLicensingInfos", []) if e.get("extractedText")}
if refs != {"LicenseRef-FPC-modified-LGPL"}:
    bad.append(f"LicenseRef licences described: {sorted(refs)}")
ns = spdx["documentNamespace"]
if not ns.startswith("urn:uuid:") or ns[9:] != cdx["serialNumber"][9:]:
    bad.append(f"namespace {ns}: not the release's own URN (CycloneDX serial {cdx['serialNumber']})")
for line in bad:
    print("FAIL", line)
sys.exit(1 if bad else 0)
PY

# Run twice, the same bytes (a rebuild compares them).
mkdir "$work/again"
python3 "$source_dir/scripts/sbom" "${sbom_args[@]}" --spdx="$work/again/s.json" --cyclonedx="$work/again/c.json" "$folder"
cmp -s "$spdx" "$work/again/s.json" && cmp -s "$cdx" "$work/again/c.json" || fail "a second run wrote other bytes"

# The validator: the documents pass; a broken one of each kind is refused.
node "$validate" "$spdx" "$cdx" || fail "the validator refused the writer's documents"
python3 - "$cdx" "$spdx" "$work" <<'PY'
import json, sys
cdx, spdx, work = sys.argv[1:]
c = json.load(open(cdx)); c["components"][0]["hashes"][0]["alg"] = "SHA-0"
json.dump(c, open(f"{work}/bad-hash.cdx.json", "w"))
c = json.load(open(cdx)); c["components"][-1]["licenses"] = [{"expression": "GPL-3.0-or-later WITH No-Such-Exception"}]
json.dump(c, open(f"{work}/bad-expression.cdx.json", "w"))
c = json.load(open(cdx)); c["metadata"]["component"]["fileName"] = "x"
json.dump(c, open(f"{work}/bad-field.cdx.json", "w"))
s = json.load(open(spdx)); s["packages"][1]["licenseDeclared"] = "MIT AND"
json.dump(s, open(f"{work}/bad-expression.spdx.json", "w"))
PY
for bad in bad-hash.cdx.json bad-expression.cdx.json bad-field.cdx.json bad-expression.spdx.json; do
  if out=$(node "$validate" "$work/$bad"); then fail "the validator accepted $bad: $out"; else echo "ok   refused $bad"; fi
done

[ $failures -eq 0 ] && echo "ok   SBOM writer and validator" || { echo "$failures check(s) failed"; exit 1; }
