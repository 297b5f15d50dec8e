// The run loop: the selected cases on named worker threads, their outcomes as report events.
#pragma once

#include <chrono>
#include <cstdint>
#include <system_error>

#include "runner/options.hpp"
#include "runner/outcome.hpp"
#include "runner/run_context.hpp"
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
    // The run the cases belong to, whose stop the loop, its cases and their tools observe; the
    // loop sets it for an early stop. It must outlive the cases the loop leaves running. None:
    // the loop keeps one of its own.
    RunContext* run = nullptr;
    // Once the run stops, how long the cases still running get to end (their tools are ended
    // and each removes what it holds) before they are left to themselves.
    std::chrono::steady_clock::duration settle_within = std::chrono::seconds(5);
};

// Runs the selection's cases in its order and sends every report event to the sink.
// Returns the first error a sink operation returned, or std::errc::interrupted when the
// stop was set from outside. Every stop, a fail-fast one and a sink error included, sets
// the run's stop first: no case starts after it and no case still running is reported;
// those get settle_within to end, and cases that outlive it are noted on the stop.
std::error_code run_cases(const RunConfig& config, const Selection& selection, EventSink& sink,
                          const LoopSettings& settings = {});

}  // namespace runner
