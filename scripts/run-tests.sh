#!/usr/bin/env bash
# Builds everything with warnings as errors and runs all of the project's tests: natively,
# under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, a short run
# of every fuzz target, then cross-built for Windows and run under wine.
#   PRIMER_SKIP_SANITIZERS=1, PRIMER_SKIP_FUZZ=1, PRIMER_SKIP_WINDOWS=1 skip those legs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
setup_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

leg() { echo "== $*" >&2; }
skipped() { echo "== $1 skipped ($2=1)" >&2; }

leg native
cmake -S . -B build/test -DPRIMER_WERROR=ON -DPRIMER_SELFTEST=ON >/dev/null
cmake --build build/test --parallel "$JOBS"
ctest --test-dir build/test --output-on-failure

if [ "${PRIMER_SKIP_SANITIZERS:-0}" = 1 ]; then
    skipped sanitizers PRIMER_SKIP_SANITIZERS
else
    bash scripts/sanitizers.sh
fi

if [ "${PRIMER_SKIP_FUZZ:-0}" = 1 ]; then
    skipped fuzzing PRIMER_SKIP_FUZZ
else
    leg fuzzing
    bash scripts/fuzz.sh
fi

if [ "${PRIMER_SKIP_WINDOWS:-0}" = 1 ]; then
    skipped Windows PRIMER_SKIP_WINDOWS
    exit 0
fi
leg Windows
setup_packages "${WINDOWS_PACKAGES[@]}"

# A prefix of our own, so a machine without one (or with someone else's) works the same.
# No display and no questions: wine must never wait for a window or for input.
export WINEPREFIX="$PWD/build/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# The wine processes of our prefix end with this script, whatever its outcome.
trap 'wineserver -k 2>/dev/null || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "creating the wine prefix $WINEPREFIX (once; takes a while)" >&2
    wineboot --init </dev/null >/dev/null 2>&1
fi

cmake --preset windows -DPRIMER_WERROR=ON -DPRIMER_SELFTEST=ON >/dev/null
cmake --build --preset windows --parallel "$JOBS"
ctest --preset windows </dev/null
