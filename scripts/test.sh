#!/usr/bin/env bash
# Sets everything up, builds and runs the whole test suite, real TFTP clients, boot firmware
# (SeaBIOS/iPXE, OVMF, GRUB, U-Boot in QEMU) and two servers behind an nftables DNAT address
# included, then runs it again under the address and undefined-behaviour sanitizers, the threaded
# suites under the thread sanitizer, and every fuzz target for a bounded time.
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   only the plain build and its suite
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/setup.sh atftp tftp-hpa busybox curl systemd groff-base man-db \
    qemu-system-x86 qemu-system-arm ipxe-qemu ipxe ovmf u-boot-qemu grub-efi-amd64-bin grub-common \
    dnsmasq-base iproute2 nftables util-linux prometheus-cpp-dev python3-prometheus-client fuse3 python3-fusepy

# Suites that run threads: the pool, the server, the transfers and the whole program.
THREADED='SlowFileSystem_test|UDPSocket_test|Metrics_test|MetricsProgram_test|ConnectionPool_test|Server_test|DownloadTransfer_test|UploadTransfer_test|Program_test|Logger_test|TransferCore_test|LossyWire_test|Load_test|Hostile_test|FileSafety_test|OutputQueue_test|Console_test'

# The firmware tests (QEMU guests booting from the server) and the cluster tests (two servers behind
# an nftables DNAT address, driven by real clients) run in the plain stage only: they run nothing but
# real processes, so under the sanitizers they would take as long again and find nothing the other
# suites do not.
stage() {
    local name=$1 dir=$2 filter=$3 exclude=$4
    shift 4
    echo "== $name"
    cmake -S . -B "$dir" -G Ninja -DTARNVALE_WERROR=ON -DTARNVALE_BUILD_BENCH=OFF "$@" >/dev/null
    ninja -C "$dir"
    (cd "$dir" && ctest --output-on-failure --timeout 600 -j2 ${filter:+-L "$filter"} ${exclude:+-LE "$exclude"})
}

stage "plain build" build-test "" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
[ "$quick" = 1 ] && exit 0

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Warnings fail the plain build only: sanitizer instrumentation can make GCC report false positives
# in the standard library. The known one (std::regex in the tests) is silenced in
# tests/CMakeLists.txt, so these stages build quietly too.
stage "address and undefined-behaviour sanitizers" build-asan "" "Firmware|Cluster" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNVALE_SANITIZE=address,undefined -DTARNVALE_WERROR=OFF
stage "thread sanitizer" build-tsan "$THREADED" "Firmware|Cluster" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVALE_SANITIZE=thread \
    -DTARNVALE_WERROR=OFF

if [ -x scripts/fuzz.sh ]; then
    echo "== fuzzing"
    scripts/fuzz.sh "${TARNVALE_FUZZ_SECONDS:-20}"
fi
