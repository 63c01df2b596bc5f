#!/usr/bin/env bash
# Builds one fuzz target of tests/fuzz with coverage over every library and fuzzes it.
# Usage: scripts/fuzz.sh <target> [seconds] [libFuzzer options...]   (default 60 s)
# New inputs go to build/fuzz/corpus/<target> (seeded from tests/fuzz/corpus/<target>);
# a crashing input is written to build/fuzz/artifacts/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
targets=$(ls "$root/tests/fuzz/corpus" | tr '\n' ' ')
if [[ $# -lt 1 || "$1" == -* ]]; then
  echo "usage: scripts/fuzz.sh <target> [seconds] [libFuzzer options...]" >&2
  echo "targets: $targets" >&2
  exit 2
fi
target=$1
shift
seconds=60
if [[ $# -gt 0 && "$1" != -* ]]; then
  seconds=$1
  shift
fi
if [[ ! -d "$root/tests/fuzz/corpus/$target" ]]; then
  echo "fuzz.sh: no fuzz target '$target' (targets: $targets)" >&2
  exit 2
fi
if [[ ! "$seconds" =~ ^[0-9]+$ ]]; then
  echo "fuzz.sh: seconds must be a whole number, not '$seconds'" >&2
  exit 2
fi

bash "$root/scripts/setup.sh" --tests
build="$root/build/fuzz"
if [[ ! -f "$build/build.ninja" ]]; then
  # Coverage instrumentation in every library, so that the fuzzer sees inside them.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVO_SANITIZE=ON -DQUARVO_TESTS=ON \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
fi
cmake --build "$build" --parallel "$(nproc)" --target "${target}_fuzz"

corpus="$build/corpus/$target"
artifacts="$build/artifacts/$target/"
mkdir -p "$corpus" "$artifacts"
cp -n "$root/tests/fuzz/corpus/$target"/* "$corpus"/
exec "$build/bin/${target}_fuzz" -max_total_time="$seconds" -artifact_prefix="$artifacts" "$@" "$corpus"
