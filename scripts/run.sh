#!/usr/bin/env bash
# Sets everything up, builds the server in release mode and runs it.
# Usage: scripts/run.sh [config_file]   (without one, the per-user default and built-in defaults apply)
set -euo pipefail
cd "$(dirname "$0")/.."
# prometheus-cpp serves the metrics endpoint; its package brings the runtime libraries with it.
scripts/setup.sh prometheus-cpp-dev
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNVALE_BUILD_TESTS=OFF >/dev/null
ninja -C build-release Tarnvale
exec build-release/Tarnvale "$@"
