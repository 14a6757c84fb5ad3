#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the library's
# smoke run, then the configuration utility's usage.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The demo works on configuration files in a temporary directory, never on
# the user's own; tracing stays off (its log directory does not exist).
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
export PKCS11USERCONFIG="$demo/.orvaltpkcs11config"
export PKCS11MACHINECONFIG="$demo/dadara.conf"
export DADARATRACEFILE="$demo/no-trace/trace"

"$top/build/tests/dadara-smoke"
echo
"$top/build/config/clientconfig" --p11 help
