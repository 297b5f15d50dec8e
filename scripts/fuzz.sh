#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each one.
#   scripts/fuzz.sh              a short run of every target (what the test command does)
#   scripts/fuzz.sh 600          about ten minutes per target
# New inputs found go to build/fuzz/found/TARGET; the seeds in fuzz/corpus stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
setup_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev libxml2-dev pkg-config

seconds="${1:-}"
cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPRIMER_SELFTEST=OFF -DPRIMER_FUZZ=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" >/dev/null
cmake --build build/fuzz --parallel "$JOBS" --target \
    fuzz_command_line fuzz_envelope fuzz_json_string fuzz_xml_text >/dev/null

for target in command_line envelope json_string xml_text; do
    found="build/fuzz/found/$target"
    mkdir -p "$found"
    if [ -n "$seconds" ]; then
        limit=(-max_total_time="$seconds")
    else
        limit=(-runs=20000)
    fi
    echo "fuzz_$target: ${limit[*]}"
    "build/fuzz/fuzz_$target" "${limit[@]}" -max_len=4096 -artifact_prefix="build/fuzz/$target-" \
        "$found" "fuzz/corpus/$target" 2>build/fuzz/$target.log \
        || { tail -n 40 build/fuzz/$target.log; exit 1; }
done
echo "fuzz targets: no findings"
