#!/usr/bin/env bash
# Installs the Debian 12 packages that the project, its tests and its demo
# need (the benchmarks' timing peers too: gnupg-pkcs11-scd with softhsm2 and
# opensc, hyperfine). Runs apt-get only when something is missing. Needs root
# or sudo.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libmbedtls-dev libsodium-dev libjsmn-dev uuid-dev
  gnupg gpg-agent tinyproxy openssl nginx-light curl
  python3 python3-cryptography python3-jwt tmux util-linux procps passwd
  libgcrypt20-dev openssh-client openssh-server valgrind strace rpm debsig-verify dpkg-dev
  gnupg-pkcs11-scd softhsm2 opensc hyperfine
)

# One question to dpkg for all of them.
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null; then
  SUDO=(sudo)
else
  echo "install-deps: missing packages (${missing[*]}) and neither root nor sudo" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"

# The tests start their own proxy, web server and ssh server on loopback ports
# of their choosing; the system instances that the packages may have started
# are not used.
for svc in tinyproxy nginx ssh; do
  "${SUDO[@]}" service "$svc" stop >/dev/null 2>&1 || true
done
