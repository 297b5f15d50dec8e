// What the run loop costs per case beyond the thread each case needs anyway: run_cases over
// many trivial cases, beside a bare loop that starts and joins one named thread per case.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/thread.hpp"
#include "runner/capture.hpp"
#include "runner/run_loop.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t CASE_COUNT = 10'000;
// The stack the run loop gives each case thread unless a setting changes it.
constexpr std::size_t STACK_SIZE = 2 * 1024 * 1024;

runner::BodyResult trivial() { return std::nullopt; }

// The names outlive every descriptor that views them.
struct SyntheticRegistry {
    SyntheticRegistry() {
        names.reserve(CASE_COUNT);
        cases.reserve(CASE_COUNT);
        for (std::size_t i = 0; i < CASE_COUNT; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "case_%05zu", i);
            names.emplace_back(name);
        }
        for (const std::string& name : names) {
            runner::CaseDescriptor descriptor;
            descriptor.name = name;
            descriptor.kind = runner::CaseKind::unit;
            descriptor.body = trivial;
            cases.push_back(descriptor);
        }
        for (const runner::CaseDescriptor& descriptor : cases) pointers.push_back(&descriptor);
    }
    std::vector<std::string> names;
    std::vector<runner::CaseDescriptor> cases;
    std::vector<const runner::CaseDescriptor*> pointers;
};

const SyntheticRegistry& registry() {
    static const SyntheticRegistry instance;
    return instance;
}

// Takes every event and keeps only a count, so the report's cost stays out of the figure.
class CountingSink final : public runner::EventSink {
public:
    std::error_code filtered_out(std::uint64_t) override { return {}; }
    std::error_code run_start(std::uint64_t, std::optional<std::uint64_t>) override { return {}; }
    std::error_code case_start(const runner::CaseDescriptor&) override { return {}; }
    std::error_code slow_case(const runner::CaseDescriptor&) override { return {}; }
    std::error_code case_completed(runner::CompletedCase completed) override {
        if (completed.outcome.kind == runner::CaseOutcome::Kind::passed) ++passed;
        return {};
    }
    std::uint64_t passed = 0;
};

// Nanoseconds per case of the bare loop, for the runner's ratio; set once the bare loop ran.
std::optional<double> BARE_NS_PER_CASE;

double ns_per_case(Clock::duration total, std::uint64_t cases) {
    return std::chrono::duration<double, std::nano>(total).count() / static_cast<double>(cases);
}

void bare_named_threads(benchmark::State& state) {
    const SyntheticRegistry& cases = registry();
    Clock::duration total{};
    std::uint64_t started = 0;
    for (auto _ : state) {
        const auto begin = Clock::now();
        for (const std::string& name : cases.names) {
            platform::Thread thread;
            if (platform::Thread::start(thread, name, STACK_SIZE, [] {})) {
                state.SkipWithError("a thread could not be started");
                return;
            }
            thread.join();
        }
        const auto spent = Clock::now() - begin;
        total += spent;
        started += CASE_COUNT;
        state.SetIterationTime(std::chrono::duration<double>(spent).count());
    }
    BARE_NS_PER_CASE = ns_per_case(total, started);
    state.counters["ns_per_case"] = *BARE_NS_PER_CASE;
}

void run_loop(benchmark::State& state) {
    const SyntheticRegistry& cases = registry();
    const auto workers = static_cast<std::uint64_t>(state.range(0));
    const runner::RunConfig config;
    Clock::duration total{};
    std::uint64_t ran = 0;
    for (auto _ : state) {
        const runner::Selection selection = runner::select_run(config, cases.pointers);
        runner::LoopSettings settings;
        settings.workers = workers;
        CountingSink sink;
        const auto begin = Clock::now();
        const std::error_code error = runner::run_cases(config, selection, sink, settings);
        const auto spent = Clock::now() - begin;
        if (error || sink.passed != CASE_COUNT) {
            state.SkipWithError("the run did not pass every case");
            return;
        }
        total += spent;
        ran += CASE_COUNT;
        state.SetIterationTime(std::chrono::duration<double>(spent).count());
    }
    const double per_case = ns_per_case(total, ran);
    state.counters["ns_per_case"] = per_case;
    if (BARE_NS_PER_CASE) state.counters["ratio_to_bare"] = per_case / *BARE_NS_PER_CASE;
}

}  // namespace

// Registered in this order so that the bare figure exists when the runner's ratio is taken.
BENCHMARK(bare_named_threads)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(run_loop)->ArgName("workers")->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // As in a real run, so the cases' streams go through the capture dispatcher.
    runner::install_capture_streams();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
