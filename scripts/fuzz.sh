#!/usr/bin/env bash
# Builds the fuzz targets (preset asan: clang, libFuzzer, AddressSanitizer + UBSan) and runs
# each one.
#   scripts/fuzz.sh              a short run of every target (what the test command does)
#   scripts/fuzz.sh 600          about ten minutes per target
#   scripts/fuzz.sh --built      the short run, with the targets already built
# New inputs found go to build/asan/found/TARGET; the seeds in fuzz/corpus stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

seconds=""
if [ "${1:-}" = --built ]; then
    shift
else
    setup_packages "${BUILD_PACKAGES[@]}" "${SANITIZER_PACKAGES[@]}"
    step "asan: configuring"
    cmake --preset asan >/dev/null
    step "asan: building the fuzz targets"
    cmake --build --preset fuzz --parallel "$JOBS" >&2
fi
seconds="${1:-}"
BUILD=build/asan

for target in command_line envelope json_string xml_text; do
    found="$BUILD/found/$target"
    mkdir -p "$found"
    if [ -n "$seconds" ]; then
        limit=(-max_total_time="$seconds")
    else
        limit=(-runs=20000)
    fi
    echo "fuzz_$target: ${limit[*]}" >&2
    "$BUILD/fuzz_$target" "${limit[@]}" -max_len=4096 -artifact_prefix="$BUILD/$target-" \
        "$found" "fuzz/corpus/$target" 2>"$BUILD/$target.log" \
        || { tail -n 40 "$BUILD/$target.log"; exit 1; }
done
echo "fuzz targets: no findings" >&2
