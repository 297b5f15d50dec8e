#!/usr/bin/env bash
# Builds everything with warnings as errors and runs all of the project's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
setup_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

cmake -S . -B build/test -DPRIMER_WERROR=ON -DPRIMER_SELFTEST=ON >/dev/null
cmake --build build/test --parallel "$JOBS"
ctest --test-dir build/test --output-on-failure
