# Sourced by the other scripts: installs what a fresh Debian machine lacks, and announces
# each step on standard error.
# Usage: setup_packages PACKAGE...
#        step WHAT

step() { echo "== $*" >&2; }

setup_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]}" >&2
        echo "install them with: sudo apt-get install ${missing[*]}" >&2
        return 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    step "updating the package lists"
    apt-get update -qq >/dev/null
    step "installing: ${missing[*]}"
    # One line per package unpacked and set up, so a long install shows it is moving.
    # The pipeline's status is the install's: the filter never fails.
    apt-get install -y -q --no-install-recommends "${missing[@]}" \
        | { grep --line-buffered -E '^(Unpacking|Setting up) ' >&2 || true; }
}

BUILD_PACKAGES=(g++ cmake make nlohmann-json3-dev libdw-dev pkg-config)
TEST_PACKAGES=(googletest libgtest-dev libxml2-dev pkg-config)
# clang's AddressSanitizer, UBSan and libFuzzer: one build serves the sanitizer leg and fuzzing.
SANITIZER_PACKAGES=(clang libclang-rt-14-dev libxml2-dev pkg-config)
# The benchmarks: Google Benchmark, peak memory, reading the results.
BENCH_PACKAGES=(libbenchmark-dev time jq)
# The Windows leg: the cross-compiler and wine to run what it builds.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64)
# Build jobs: as CMAKE_BUILD_PARALLEL_LEVEL says when it is set, else one per processor.
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
