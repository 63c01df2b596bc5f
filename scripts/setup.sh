#!/usr/bin/env bash
# Installs what building and running Quarvo needs, when it is missing.
# Usage: scripts/setup.sh [--tests]   (--tests also installs the test peers)
set -euo pipefail

packages=(
  clang-19 libclang-rt-19-dev cmake ninja-build pkg-config
  libboost1.81-dev libspdlog-dev nlohmann-json3-dev libcli11-dev
  libutf8proc-dev libmd4c-dev
  libpcre2-dev
  libsqlite3-dev
  libcurl4-openssl-dev
  libsodium-dev libcpp-httplib-dev
)
test_packages=(libgtest-dev tmux)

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
