#!/usr/bin/env bash
# Builds the suite and the stand-in brask, then runs the suite against it.
# Extra arguments go to the suite (for example a filter, or --list).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
setup_packages "${BUILD_PACKAGES[@]}"

cmake -S . -B build/run -DPRIMER_SELFTEST=OFF >/dev/null
cmake --build build/run --parallel "$JOBS" >/dev/null
exec build/run/primer_first_run "$@"
