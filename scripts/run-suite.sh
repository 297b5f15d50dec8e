#!/usr/bin/env bash
# Builds the suite and the stand-in brask, then runs the suite against it.
# Extra arguments go to the suite (for example a filter, or --list). What the set-up and the
# build say goes to standard error, so the suite's report is alone on standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

step "checking the packages the build needs"
setup_packages "${BUILD_PACKAGES[@]}"
step "configuring (preset default: the suite and the stand-in brask)"
cmake --preset default >/dev/null
step "building"
cmake --build --preset default --parallel "$JOBS" >&2
step "running the suite"
exec build/default/primer_first_run "$@"
