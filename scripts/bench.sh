#!/usr/bin/env bash
# Builds the suite as scripts/run-suite.sh does and the benchmarks, runs each figure against
# its floor measured in the same run, and prints one table: figure, measured, floor, the
# fixed cost (measured less floor), ratio, goal.
#   scripts/bench.sh                   three rounds of every timing
#   BENCH_ROUNDS=7 scripts/bench.sh    more rounds, steadier medians
# Raw results stay in build/bench/results.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
setup_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"

ROUNDS="${BENCH_ROUNDS:-3}"
# Every figure is of the defaults: another tool, a wrapper, a thread count or capture
# turned off would measure something else.
for variable in $(compgen -e PRIMER_); do unset "$variable"; done
BUILD=build/bench
RESULTS="$BUILD/results"
# The suite and the tool as the README's run command builds them.
SUITE=build/default/primer_first_run
TOOL=build/default/brask

step "bench: building the suite (preset default, as scripts/run-suite.sh does)"
cmake --preset default >/dev/null
cmake --build --preset default --parallel "$JOBS" >&2
step "bench: building the benchmarks (preset bench)"
cmake --preset bench >/dev/null
cmake --build --preset bench --parallel "$JOBS" >&2
rm -rf "$RESULTS"
mkdir -p "$RESULTS"

median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit 1; print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ROWS=()
# row FIGURE MEASURED FLOOR UNIT GOAL: the fixed cost, the ratio and whether it meets the
# goal ("-": none set).
row() {
    local figure="$1" measured="$2" floor="$3" unit="$4" goal="$5"
    ROWS+=("$(awk -v f="$figure" -v m="$measured" -v b="$floor" -v u="$unit" -v g="$goal" 'BEGIN {
        r = m / b
        met = g == "-" ? "-" : (r <= g + 0 ? "yes" : "no")
        printf "%-34s %10.2f %-3s %10.2f %-3s %+9.2f %-3s %6.2fx %6s %4s", f, m, u, b, u, m - b, u, r, (g == "-" ? "-" : g "x"), met
    }')")
}

# whole NAME RUNS -- MEASURED... -- FLOOR...: whole-process times in ms. The two commands
# take turns run by run, so a change in the machine's load falls on both; the medians go to
# MEASURED_MS and FLOOR_MS.
whole() {
    local name="$1" runs="$2"
    shift 2
    "$BUILD/alternate" "$runs" "$@" >"$RESULTS/$name.txt"
    MEASURED_MS=$(awk '$1 == "first" { print $2 }' "$RESULTS/$name.txt" | median)
    FLOOR_MS=$(awk '$1 == "second" { print $2 }' "$RESULTS/$name.txt" | median)
}

# gbench_median FILE RUN: the median real time of one benchmark's repetitions.
gbench_median() {
    jq -r --arg run "$2" '.benchmarks[] | select(.run_name == $run and .aggregate_name == "median") | .real_time' "$1" \
        | grep . || { echo "no median for $2 in $1" >&2; exit 1; }
}

step "the suite against eight bare tool runs"
whole suite $((ROUNDS * 60)) -- "$SUITE" -- "$BUILD/bare_tool_runs" "$TOOL"
row "suite (8 tool runs)" "$MEASURED_MS" "$FLOOR_MS" ms 1.05

step "run_hook_check against a bare spawn and wait"
"$BUILD/hook_check_bench" --benchmark_repetitions=$((ROUNDS * 30)) --benchmark_min_time=0.05 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$RESULTS/hook_check.json" --benchmark_out_format=json >"$RESULTS/hook_check.log" 2>&1 \
    || { cat "$RESULTS/hook_check.log"; exit 1; }
call_us=$(gbench_median "$RESULTS/hook_check.json" run_hook_check/manual_time)
bare_call_us=$(gbench_median "$RESULTS/hook_check.json" bare_spawn_and_wait/manual_time)
row "run_hook_check, one call" "$call_us" "$bare_call_us" us 1.05

step "--list start-up against a minimal program"
whole list $((ROUNDS * 200)) -- "$SUITE" --list -- "$BUILD/minimal_program"
row "--list start-up" "$MEASURED_MS" "$FLOOR_MS" ms 1.1

step "the run loop over 10,000 trivial cases against bare named threads"
"$BUILD/runner_bench" --benchmark_repetitions=$((ROUNDS * 2)) \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$RESULTS/runner.json" --benchmark_out_format=json >"$RESULTS/runner.log" 2>&1 \
    || { cat "$RESULTS/runner.log"; exit 1; }
threads_ms=$(gbench_median "$RESULTS/runner.json" bare_named_threads/manual_time)
loop1_ms=$(gbench_median "$RESULTS/runner.json" run_loop/workers:1/manual_time)
loop2_ms=$(gbench_median "$RESULTS/runner.json" run_loop/workers:2/manual_time)
row "run loop, 10,000 cases, 1 worker" "$loop1_ms" "$threads_ms" ms 2
row "run loop, 10,000 cases, 2 workers" "$loop2_ms" "$threads_ms" ms 2

# peak_mib PROGRAM ARGS...: the median peak resident set of a few runs, in MiB. What the
# program writes is kept in $RESULTS/peak-stdout.
peak_mib() {
    local run
    for run in $(seq $((ROUNDS * 2 - 1))); do
        /usr/bin/time -f %M -o "$RESULTS/peak.txt" "$@" >"$RESULTS/peak-stdout"
        cat "$RESULTS/peak.txt"
    done | median | awk '{ print $1 / 1024 }'
}

step "peak memory"
suite_mib=$(peak_mib "$SUITE")
minimal_mib=$(peak_mib "$BUILD/minimal_program")
row "peak RSS, suite" "$suite_mib" "$minimal_mib" MiB -
capture_mib=$(peak_mib "$BUILD/capture_100mib")
# The 100 MiB must have been held, not passed through to stdout.
if [ "$(stat -c %s "$RESULTS/peak-stdout")" -ge $((1024 * 1024)) ]; then
    echo "capture_100mib wrote its bytes to stdout instead of holding them" >&2
    exit 1
fi
row "peak RSS, 100 MiB captured" "$capture_mib" 100 MiB -

printf '%-34s %14s %14s %13s %7s %6s %4s\n' figure measured floor "fixed cost" ratio goal met
printf '%s\n' "${ROWS[@]}"
