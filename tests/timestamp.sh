#!/usr/bin/env bash
# Authenticode with an RFC 3161 timestamp, as scripts/release signs: a timestamp
# server of the test's own on the loopback address (openssl ts answering each
# request), a code-signing certificate that expires tomorrow, and a verification
# three days on. The timestamped signature still verifies; the one without a
# timestamp no longer does (and both verify today).
#   usage: timestamp.sh SOURCE_DIR
set -uo pipefail
source_dir=$(readlink -f "${1:?usage: timestamp.sh SOURCE_DIR}")
work=$(mktemp -d)
server=""
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
quiet() { "$@" >>"$work/log" 2>&1 || { cat "$work/log"; echo "FAIL: $*"; exit 1; }; }

# A CA, a code-signing certificate valid for one day, a timestamping one for 30.
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 -subj "/CN=Test CA" \
  -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign
issue() { # issue NAME DAYS EXTENSIONS
  quiet openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=Test $1"
  printf '%s\n' "$3" >"$1.ext"
  quiet openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$1.crt" -days "$2" -extfile "$1.ext"
}
issue sign 1 "keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning"
issue tsa 30 "keyUsage=critical,digitalSignature
extendedKeyUsage=critical,timeStamping"
cat >tsa.cnf <<CNF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = $work
serial = $work/tsa.serial
signer_cert = $work/tsa.crt
signer_key = $work/tsa.key
certs = $work/ca.crt
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
echo 01 >tsa.serial

# The server: each POSTed request answered by openssl ts -reply.
cat >tsa.py <<'PY'
import http.server, subprocess, sys, tempfile, os
cnf = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        with tempfile.TemporaryDirectory() as d:
            open(os.path.join(d, "q"), "wb").write(query)
            done = subprocess.run(["openssl", "ts", "-reply", "-config", cnf, "-queryfile", os.path.join(d, "q"),
                                   "-out", os.path.join(d, "r")], capture_output=True)
            reply = open(os.path.join(d, "r"), "rb").read() if done.returncode == 0 else b""
        self.send_response(200 if reply else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 tsa.py "$work/tsa.cnf" >port 2>tsa.log &
server=$!
for _ in $(seq 50); do [ -s port ] && break; sleep 0.1; done
port=$(cat port)
[ -n "$port" ] || { cat tsa.log; echo "FAIL: the timestamp server did not start"; exit 1; }

# A small PE program, signed twice by the release's signer.
printf 'int main(void) { return 0; }\n' >p.c
quiet x86_64-w64-mingw32-gcc -o plain.exe p.c
cp plain.exe stamped.exe
now=$(date +%s)
quiet "$source_dir/scripts/authenticode-sign" --cert=sign.crt --key=sign.key --time="$now" plain.exe
quiet "$source_dir/scripts/authenticode-sign" --cert=sign.crt --key=sign.key --time="$now" \
  --timestamp-url="http://127.0.0.1:$port" stamped.exe
[ -x stamped.exe ] || fail "signing dropped the executable bit"

later=$((now + 3 * 86400))
verify() { osslsigncode verify -CAfile ca.crt -TSA-CAfile ca.crt -time "$2" -in "$1" >"$1.$2.log" 2>&1; }
while read -r file at want why; do
  if verify "$file" "${!at}"; then got=verified; else got=refused; fi
  if [ "$got" = "$want" ]; then echo "ok   $file $at: $got ($why)"; else cat "$file.${!at}.log"; fail "$file $at: $got, want $want ($why)"; fi
done <<'TABLE'
plain.exe now verified the certificate is valid today
stamped.exe now verified the certificate is valid today
plain.exe later refused no timestamp: the signature ends with the certificate
stamped.exe later verified the timestamp shows it was signed while the certificate was valid
TABLE
grep -q "Timestamp" stamped.exe.$later.log && ! grep -qi "Timestamp is not available" stamped.exe.$later.log ||
  fail "the verifier saw no timestamp on stamped.exe"

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
