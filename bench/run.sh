#!/usr/bin/env bash
# Runs the side-by-side benchmark (as root) and writes docs/benchmark.md. Takes a while: see --help.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/bench.py "$@"
