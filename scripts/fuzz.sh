#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer and runs each one
# for a bounded time on a copy of its seed corpus. Fails when any target finds a crash, a sanitizer
# report or a broken property. Usage: scripts/fuzz.sh [seconds-per-target]   (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    echo "usage: $0 [seconds-per-target]" >&2
    exit 2
fi

scripts/setup.sh clang libclang-rt-14-dev

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DTARNVALE_SANITIZE=address,undefined -DTARNVALE_BUILD_TESTS=OFF -DTARNVALE_FUZZ=ON \
    -DTARNVALE_WERROR=ON >/dev/null
ninja -j2 -C "$build" fuzzers

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

targets=(packet_fuzzer ini_fuzzer ip_fuzzer path_fuzzer catalogue_fuzzer transfer_core_fuzzer remap_fuzzer)
work="$build/fuzz-run"
rm -rf "$work"
failed=()
for target in "${targets[@]}"; do
    corpus="$work/$target/corpus"
    artifacts="$work/$target/artifacts/"
    mkdir -p "$corpus" "$artifacts"
    cp fuzz/corpus/"$target"/* "$corpus"/
    echo "== $target: ${seconds}s"
    status=0
    "$build/fuzz/$target" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts" >"$work/$target/log" 2>&1 || status=$?
    grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::average_exec_per_sec' "$work/$target/log" || true
    if [ "$status" -ne 0 ] || compgen -G "$artifacts*" >/dev/null; then
        echo "!! $target failed (exit $status); log: $work/$target/log" >&2
        tail -n 40 "$work/$target/log" >&2
        ls -l "$artifacts" >&2
        failed+=("$target")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found problems in: ${failed[*]}" >&2
    exit 1
fi
echo "fuzzing: ${#targets[@]} targets, no crash in ${seconds}s each"
