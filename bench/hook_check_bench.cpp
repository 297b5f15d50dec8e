// What run_hook_check costs beyond the tool run itself: one call, beside a bare
// posix_spawn, pipe and waitpid run of the same tool with the same input and variables.
// Each run gets a fresh empty home, made and removed outside the timed part, so every
// run is a first install: the tool emits the primer and writes its sentinel.
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bare_tool.hpp"
#include "runner/check.hpp"
#include "tests/primer_first_run/hook_check.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view PAYLOAD = R"({"session_id":"sess-perchless"})";
constexpr std::string_view PRIMER_TAG = "<zarvo-primer>";

bool emitted_primer(const std::string& stdout_bytes) {
    return stdout_bytes.find(PRIMER_TAG) != std::string::npos;
}

void bare_spawn_and_wait(benchmark::State& state) {
    std::string tool;
    try {
        tool = primer::locate_tool(primer::read_tool_settings(runner::process_setting)).string();
    } catch (const runner::CaseFailure& failure) {
        state.SkipWithError(failure.what());
        return;
    }
    for (auto _ : state) {
        const bare::FreshHome home;
        if (home.path().empty()) {
            state.SkipWithError("a home could not be made");
            return;
        }
        const auto begin = Clock::now();
        // The environment is built per run, as run_hook_check builds it per call.
        const std::vector<std::string> env = bare::tool_environment(home.path().string(), false);
        bare::ToolOutput out;
        const std::error_code error = bare::run_hook_check(tool, env, PAYLOAD, out);
        const auto spent = Clock::now() - begin;
        if (error || !bare::succeeded(out) || !emitted_primer(out.stdout_bytes)) {
            state.SkipWithError("the bare run did not emit the primer");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(spent).count());
    }
}

void run_hook_check(benchmark::State& state) {
    try {
        primer::take_tool_settings();  // once, as the suite's run takes them
    } catch (const runner::CaseFailure& failure) {
        state.SkipWithError(failure.what());
        return;
    }
    for (auto _ : state) {
        const bare::FreshHome home;
        if (home.path().empty()) {
            state.SkipWithError("a home could not be made");
            return;
        }
        try {
            const auto begin = Clock::now();
            const primer::ToolRun out = primer::run_hook_check(home.path(), PAYLOAD);
            const auto spent = Clock::now() - begin;
            if (!out.status.success() || !emitted_primer(out.stdout_bytes)) {
                state.SkipWithError("run_hook_check did not emit the primer");
                return;
            }
            state.SetIterationTime(std::chrono::duration<double>(spent).count());
        } catch (const runner::CaseFailure& failure) {
            state.SkipWithError(failure.what());
            return;
        }
    }
}

}  // namespace

BENCHMARK(bare_spawn_and_wait)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(run_hook_check)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
