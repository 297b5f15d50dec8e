// Selection and the run loop: cases on named worker threads, outcomes as report events.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include "runner/case.hpp"
#include "runner/options.hpp"
#include "runner/outcome.hpp"

namespace runner {

// The registry cases the configuration selects, in registry order, as the runner's own
// copies: the ignored mark follows the ignored mode.
std::vector<CaseDescriptor> select_cases(const RunConfig& config, Registry registry);

// Puts the cases in the order that the seed and their names decide; the same seed and
// names always give the same order, on every platform.
void shuffle_cases(std::vector<CaseDescriptor>& cases, std::uint64_t seed);

// The seed of this run: the configured one, else the clock's when shuffling, else none.
// Fails on the calling thread when the clock stands before 1970.
std::optional<std::uint64_t> shuffle_seed(const RunConfig& config);

struct LoopTiming {
    // With several workers, a case still running this long after its start is reported once.
    std::chrono::steady_clock::duration slow_after = std::chrono::seconds(60);
};

// Runs the selected cases (shuffled first when the run has a seed) and sends every report
// event to the sink. Returns the first error a sink operation returned; the run stops
// there. A fail-fast stop or an error leaves the cases still running to themselves.
std::error_code run_cases(const RunConfig& config, std::uint64_t workers,
                          std::vector<CaseDescriptor>& selected, std::uint64_t registry_size,
                          EventSink& sink, LoopTiming timing = {});

// Tells whether an early stop left cases running; the process must not wait for them.
bool cases_left_running();

// Asks the run to stop, from any thread and for the rest of the process: no case starts any
// more, and run_cases returns std::errc::interrupted at once, leaving the cases still
// running to themselves.
void request_stop();

}  // namespace runner
