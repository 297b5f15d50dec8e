// The run loop: the selected cases on named worker threads, their outcomes as report events.
#pragma once

#include <chrono>
#include <cstdint>
#include <system_error>

#include "runner/options.hpp"
#include "runner/outcome.hpp"
#include "runner/selection.hpp"
#include "runner/settings.hpp"

namespace runner {

struct LoopSettings {
    // How many cases run at once.
    std::uint64_t workers = 1;
    // Where the worker stack size is read, when the first worker starts.
    SettingLookup settings = process_setting;
    // With several workers, a case still running this long after its start is reported once.
    std::chrono::steady_clock::duration slow_after = std::chrono::seconds(60);
    // Where failing cases leave their evidence; an empty directory keeps none.
    EvidenceSettings evidence;
};

// Runs the selection's cases in its order and sends every report event to the sink.
// Returns the first error a sink operation returned; the run stops there. A fail-fast
// stop or an error leaves the cases still running to themselves.
std::error_code run_cases(const RunConfig& config, const Selection& selection, EventSink& sink,
                          const LoopSettings& settings = {});

// Tells whether an early stop left cases running; the process must not wait for them.
bool cases_left_running();

// Asks the run to stop, from any thread and for the rest of the process: no case starts any
// more, and run_cases returns std::errc::interrupted at once, leaving the cases still
// running to themselves.
void request_stop();

}  // namespace runner
