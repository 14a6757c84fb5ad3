#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job against the local
# signing-server simulator: the client library stores the server URLs and
# trust, obtains a grant, checks the server with it, verifies and revokes it;
# then the configuration utility shows its usage.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The demo works on configuration files in a temporary directory, never on
# the user's own; tracing stays off (its log directory does not exist).
demo=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$demo"
}
trap cleanup EXIT
export PKCS11USERCONFIG="$demo/.orvaltpkcs11config"
export PKCS11MACHINECONFIG="$demo/dadara.conf"
export DADARATRACEFILE="$demo/no-trace/trace"
unset https_proxy HTTPS_PROXY

# The simulator plays the signing server and its authentication server over
# TLS on a loopback port, with a test CA made at its start.
cat >"$demo/scenario.json" <<'JSON'
{"users": {"demo": "correct horse battery staple"}}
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
"$top/build/config/clientconfig" --p11 help
