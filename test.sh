#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
# Usage: ./test.sh [ctest options...]
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
bash "$root/scripts/setup.sh" --tests
bash "$root/scripts/build.sh" "$root/build/test" -DCMAKE_BUILD_TYPE=Debug -DQUARVO_SANITIZE=ON -DQUARVO_TESTS=ON -DQUARVO_LOCAL_CLOUD=ON
cd "$root/build/test"
# The tests' peers listen on 127.0.0.1: keep those calls away from any configured proxy.
export no_proxy="${no_proxy:+$no_proxy,}127.0.0.1,localhost" NO_PROXY="${NO_PROXY:+$NO_PROXY,}127.0.0.1,localhost"
exec ctest --output-on-failure --parallel "$(nproc)" "$@"
