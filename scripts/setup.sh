#!/usr/bin/env bash
# Installs what building and running Quarvo needs, when it is missing.
# Usage: scripts/setup.sh [--tests]   (--tests also installs the test peers)
set -euo pipefail

packages=(
  clang-19 libclang-rt-19-dev cmake ninja-build pkg-config
  libboost1.81-dev libspdlog-dev nlohmann-json3-dev libcli11-dev
  libutf8proc-dev libmd4c-dev
  libpcre2-dev libvalijson-dev
  libsqlite3-dev
  libcurl4-openssl-dev
  libgumbo-dev
  libsodium-dev libcpp-httplib-dev
  libmagic-dev
)
test_packages=(libgtest-dev tmux curl zlib1g-dev chromium)
# The tokenizer data and the test peers come from npm; a node or npm already on PATH is kept.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

want=("${packages[@]}")
if [[ "${1:-}" == "--tests" ]]; then
  want+=("${test_packages[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if [[ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != "installed" ]]; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The tokenizer's rank data, fetched once into the user's cache.
bash "$(dirname "$0")/fetch_tokenizer_data.sh" >/dev/null

if [[ "${1:-}" == "--tests" ]]; then
  # Test peers from npm, pinned by tests/peers/package-lock.json.
  peers="$(cd "$(dirname "$0")/.." && pwd)/tests/peers"
  stamp="$peers/node_modules/.package-lock.json"
  if [[ ! -f "$stamp" || "$peers/package-lock.json" -nt "$stamp" ]]; then
    echo "Installing the test peers (npm ci in tests/peers)"
    (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
  # The Firestore emulator ships in the machine image and cannot be installed from here.
  firestore_jar=/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud-firestore-emulator.jar
  if [[ ! -f "$firestore_jar" ]] || ! command -v java >/dev/null; then
    echo "setup: the cloud tests need java and $firestore_jar (package google-cloud-cli-firestore-emulator of the machine image); one of them is missing" >&2
    exit 1
  fi
fi
