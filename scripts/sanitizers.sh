#!/usr/bin/env bash
# Builds the project's tests with AddressSanitizer + UndefinedBehaviorSanitizer, and with
# ThreadSanitizer, and runs them. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
setup_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

run_leg() {
    local name="$1" flags="$2"
    echo "== $name"
    # Warnings are the main build's job: sanitizers make the optimiser see false ones.
    cmake -S . -B "build/$name" -DCMAKE_BUILD_TYPE=Debug -DPRIMER_WERROR=OFF \
        -DCMAKE_CXX_FLAGS="$flags -O1 -fno-omit-frame-pointer" >/dev/null
    cmake --build "build/$name" --parallel "$JOBS" >/dev/null
    ctest --test-dir "build/$name" --output-on-failure
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_leg asan "-fsanitize=address,undefined -fno-sanitize-recover=all"
run_leg tsan "-fsanitize=thread"
