#!/usr/bin/env bash
# Sets everything up, builds and runs the whole test suite, real TFTP clients included.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh atftp tftp-hpa busybox curl systemd groff-base man-db
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVALE_WERROR=ON >/dev/null
ninja -C build-test
cd build-test
ctest --output-on-failure --timeout 600 -j2
