#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job against the local
# signing-server simulator: the client library stores the server URLs and
# trust, obtains a grant, checks the server with it, verifies and revokes it;
# then the configuration utility obtains a grant, lists the certificates and
# keys, fetches a certificate and a public key, has the server sign a file
# (checked by openssl and by the utility) and revokes the grant; then the
# utility synchronises a GnuPG home with the server's GnuPG environment (a
# virtual card of the smart-card daemon), gpg signs a file through the daemon
# and verifies it; last the utility shows its usage.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The demo works on configuration files in a temporary directory, never on
# the user's own; tracing stays off (its log directory does not exist).
demo=$(mktemp -d)
sim_pid=
gnupg_home=
cleanup() {
  [ -n "$gnupg_home" ] && gpgconf --homedir "$gnupg_home" --kill all 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$demo" ${gnupg_home:+"$gnupg_home"}
}
trap cleanup EXIT
export PKCS11USERCONFIG="$demo/.orvaltpkcs11config"
export PKCS11MACHINECONFIG="$demo/dadara.conf"
export SCDUSERCONFIG="$demo/.orvaltscdconfig"
export SCDMACHINECONFIG="$demo/dadara-scd.conf"
export DADARATRACEFILE="$demo/no-trace/trace"
unset https_proxy HTTPS_PROXY

# The simulator plays the signing server and its authentication server over
# TLS on a loopback port, with a test CA made at its start.
# The demo user holds an RSA signing key with its certificate, issued by the
# simulator's object CA, and a GnuPG environment (a signing and an
# authentication key) that the smart-card daemon shows as a virtual card.
cat >"$demo/scenario.json" <<'JSON'
{"users": {"demo": "correct horse battery staple"},
 "keys": {"build": {"generate": "rsa3072"}, "gpgsign": {"generate": "rsa2048"},
          "gpgauth": {"generate": "ed25519"}},
 "objects": {"demo": [
   {"class": "certificate", "key": "build", "Label": "Demo Signing"},
   {"class": "public", "key": "build", "Label": "Demo Signing"},
   {"class": "private", "key": "build", "Label": "Demo Signing"},
   {"class": "public", "key": "gpgsign", "KeyId": "demo-gpg", "KeyContext": "signing",
    "Label": "Demo Signer", "EnvironmentType": 1, "Signing": true},
   {"class": "public", "key": "gpgauth", "KeyId": "demo-gpg", "KeyContext": "authentication",
    "Label": "Demo Signer", "EnvironmentType": 1, "Authentication": true}]}}
JSON
/usr/bin/python3 "$top/tests/sim/sim.py" --tls --ca-out "$demo/ca.pem" --port-file "$demo/port" \
  --scenario "$demo/scenario.json" --log "$demo/requests.jsonl" >"$demo/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 600); do
  [ -s "$demo/port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$demo/sim.out"; exit 1; }
  sleep 0.1
done
[ -s "$demo/port" ] || { echo "the simulator did not start"; cat "$demo/sim.out"; exit 1; }
port=$(cat "$demo/port")
echo "Signing-server simulator on https://localhost:$port/"
echo

echo "correct horse battery staple" | "$top/build/tests/dadara-demo" pkcs11 \
  "https://localhost:$port/vavared/" "https://localhost:$port/dezeve/" "$demo/ca.pem" demo
echo
echo "Requests the simulator received:"
/usr/bin/python3 -c '
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    print("  %-5s %s" % (r["method"], r["path"]))
' "$demo/requests.jsonl"
echo

# The configuration utility on the same configuration: a grant (the password
# comes from standard input, never from the command line), the certificate
# and public key of the signing key, a signature made by the server over a
# file's SHA-256 and checked by openssl and by the utility itself.
cc="$top/build/config/clientconfig"
run() { echo "\$ clientconfig ${*:2}"; "$@"; echo; }
echo "correct horse battery staple" | run "$cc" --p11 getgrant --username demo
run "$cc" --p11 checkgrant
run "$cc" --p11 list
run "$cc" --p11 getcertificate --label "Demo Signing" --filename "$demo/demo-cert.pem"
openssl x509 -in "$demo/demo-cert.pem" -noout -subject -issuer
echo
run "$cc" --p11 getpublickey --label "Demo Signing" --filename "$demo/demo-pub.pem"
printf 'release 1.0\n' >"$demo/release.txt"
run "$cc" --p11 sign --label "Demo Signing" --filename "$demo/release.txt" --output "$demo/release.sig"
echo "\$ openssl dgst -sha256 -verify demo-pub.pem -signature release.sig release.txt"
openssl dgst -sha256 -verify "$demo/demo-pub.pem" -signature "$demo/release.sig" "$demo/release.txt"
echo
run "$cc" --p11 verify --label "Demo Signing" --filename "$demo/release.txt" --input "$demo/release.sig"
run "$cc" --p11 revokegrant --force

# GnuPG through the smart-card daemon: the daemon's configuration names the
# same servers and trust, and gets its own grant. `clientconfig --gpg sync`
# points gpg-agent of a temporary GnuPG home (short, for the agent's socket
# path) at the daemon, imports the public key of the server's GnuPG
# environment (signed by the server), links it to its virtual card and
# trusts it; gpg then signs a file through the daemon and checks the
# signature.
cat >"$SCDUSERCONFIG" <<CONF
Auth Server Url = https://localhost:$port/vavared/
Hsm Server Url = https://localhost:$port/dezeve/
CA Trust = $demo/ca.pem
CONF
chmod 600 "$SCDUSERCONFIG"
echo "correct horse battery staple" | run "$cc" --gpg getgrant --username demo
gnupg_home=$(mktemp -d /tmp/gXXXXXX)
export GNUPGHOME="$gnupg_home"
gpg() { command gpg --homedir "$gnupg_home" --batch --yes "$@"; }
echo "\$ orvaltscd list"
"$top/build/scd/orvaltscd" list
echo
run "$cc" --gpg sync --scdpath "$top/build/scd"
gpg --card-status
echo
echo "Signed through orvaltscd and the signing server." >"$demo/message.txt"
echo "\$ gpg --detach-sign --armor message.txt && gpg --verify message.txt.asc message.txt"
gpg --detach-sign --armor "$demo/message.txt"
gpg --verify "$demo/message.txt.asc" "$demo/message.txt"
echo
"$cc" --p11 help
