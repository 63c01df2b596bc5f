#!/usr/bin/env bash
# Sets up, builds and starts Quarvo in a project directory.
# Usage: ./run.sh [PROJECT_DIR] [quarvo options...]
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
project=${1:-$PWD}
[[ $# -gt 0 ]] && shift
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVO_TESTS=OFF -DQUARVO_LOCAL_CLOUD=OFF >&2
cd "$project"
exec "$root/build/release/bin/quarvo" "$@"
