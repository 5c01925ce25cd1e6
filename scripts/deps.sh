#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 machine, as root.
#   deps.sh build   compilers and libraries for building the programs
#   deps.sh test    the above plus the test and benchmark tools and real peers
#   deps.sh fuzz    the above plus Clang and its libFuzzer runtime (scripts/fuzz.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

build_pkgs=(build-essential cmake ninja-build pkg-config libsqlite3-dev sqlite3
            libsodium-dev libcpp-httplib-dev libsystemd-dev qt6-base-dev libicu-dev)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev dcmtk python3 python3-hl7 curl chromium
           systemd python3-pydicom tzdata dicom3tools python3-odil)

fuzz_pkgs=(clang libclang-rt-dev)

want=("${build_pkgs[@]}")
case "${1:-build}" in
  build) ;;
  test) want+=("${test_pkgs[@]}") ;;
  fuzz) want+=("${test_pkgs[@]}" "${fuzz_pkgs[@]}") ;;
  *) echo "usage: deps.sh [build|test|fuzz]" >&2; exit 2 ;;
esac
# Node.js may come with the machine from elsewhere; Debian's only when it is absent.
command -v npm >/dev/null 2>&1 || want+=(nodejs npm)

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm packages (jQuery for the pages, the MPPS test client, the browser
# driver of the page tests) live in the repo.
if [ ! -d node_modules/dcmjs-dimse ] || [ ! -d node_modules/jquery ] ||
   [ ! -d node_modules/playwright-core ]; then
  npm_config_cache="$PWD/.cache/npm" npm ci --no-audit --no-fund --loglevel=error
fi
