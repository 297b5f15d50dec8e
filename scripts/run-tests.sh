#!/usr/bin/env bash
# Builds everything with warnings as errors and runs all of the project's tests, one build
# per leg: the suite alone as the suite's own command builds it (suite-checked); natively
# (preset dev); with clang under AddressSanitizer + UndefinedBehaviorSanitizer,
# the same build also giving a short run of every fuzz target (asan); under ThreadSanitizer
# (tsan); then cross-built for Windows and run under wine (windows).
#   PRIMER_SKIP_SANITIZERS=1, PRIMER_SKIP_FUZZ=1, PRIMER_SKIP_WINDOWS=1 skip those legs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

started=$SECONDS
elapsed() { echo "$(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s"; }
skipped() { step "$1 skipped ($2=1)"; }
# leg PRESET [CTEST ARGUMENTS...]: configure, build and run the tests of one preset.
leg() {
    local preset="$1"
    shift
    step "$preset: configuring"
    cmake --preset "$preset" >/dev/null
    step "$preset: building"
    cmake --build --preset "$preset" --parallel "$JOBS" >&2
    step "$preset: testing"
    # A bound on each test, so a hang ends in minutes, named, rather than at the job's limit.
    local status=0
    ctest --preset "$preset" --parallel "$JOBS" --timeout 900 "$@" </dev/null || status=$?
    # ctest's summary names what it skipped but not why; a failed leg shows them too.
    local skips
    skips=$(bash scripts/list-skipped.sh "build/$preset")
    if [ -n "$skips" ]; then
        step "$preset: skipped, each with its reason:"
        echo "$skips" >&2
    else
        step "$preset: no test skipped"
    fi
    [ "$status" = 0 ] || exit "$status"
    step "$preset: passed ($(elapsed) since the start)"
}

# What this script starts ends with it, whatever its outcome: the scratch folder, and the
# wine processes of our prefix.
scratch=""
cleanup() {
    [ -z "${WINEPREFIX:-}" ] || wineserver -k 2>/dev/null || true
    [ -z "$scratch" ] || rm -rf "$scratch"
}
trap cleanup EXIT
# The tests make and remove hundreds of thousands of files: in memory that takes seconds,
# on a busy disk minutes. Set TMPDIR yourself to keep them where it points.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
    scratch=$(mktemp -d /dev/shm/primer-tests.XXXXXX)
    export TMPDIR="$scratch"
fi

step "checking the packages the tests need"
setup_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
# The suite as scripts/run-suite.sh builds it, file by file: the other legs build the
# libraries as unity builds, where a file that lacks an include of its own still compiles.
leg suite-checked
leg dev

if [ "${PRIMER_SKIP_SANITIZERS:-0}" = 1 ] && [ "${PRIMER_SKIP_FUZZ:-0}" = 1 ]; then
    skipped "sanitizers and fuzzing" PRIMER_SKIP_SANITIZERS
else
    setup_packages "${SANITIZER_PACKAGES[@]}"
    if [ "${PRIMER_SKIP_SANITIZERS:-0}" = 1 ]; then
        skipped "sanitizers" PRIMER_SKIP_SANITIZERS
        step "asan: configuring and building the fuzz targets"
        cmake --preset asan >/dev/null
        cmake --build --preset fuzz --parallel "$JOBS" >&2
    else
        leg asan
    fi
    if [ "${PRIMER_SKIP_FUZZ:-0}" = 1 ]; then
        skipped fuzzing PRIMER_SKIP_FUZZ
    else
        step "fuzzing"
        bash scripts/fuzz.sh --built
    fi
    [ "${PRIMER_SKIP_SANITIZERS:-0}" = 1 ] || leg tsan
fi

if [ "${PRIMER_SKIP_WINDOWS:-0}" = 1 ]; then
    skipped Windows PRIMER_SKIP_WINDOWS
else
    setup_packages "${WINDOWS_PACKAGES[@]}"
    # A prefix of our own, so a machine without one (or with someone else's) works the same.
    # No display and no questions: wine must never wait for a window or for input.
    export WINEPREFIX="$PWD/build/wine"
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    # wine says nothing useful while it works, so each of these steps says when it starts and
    # how long it took.
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        step "windows: creating the wine prefix $WINEPREFIX (once; seconds to a minute)"
        since=$SECONDS
        wineboot --init </dev/null >/dev/null 2>&1
        step "windows: wine prefix created in $((SECONDS - since)) s"
    fi
    # A lasting session, up before the tests: one that starts beside a running test keeps
    # that test's output open until wine shuts down, which can stall the test for minutes.
    # A server may not be made lasting while another runs: the one that made the prefix
    # ends first.
    step "windows: waiting for any wine server of this prefix to end (at most 60 s)"
    since=$SECONDS
    timeout 60 wineserver -w </dev/null >/dev/null 2>&1 || true
    step "windows: starting a lasting wine server and session"
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
    step "windows: wine server up in $((SECONDS - since)) s"
    leg windows
fi
step "all legs passed in $(elapsed)"
