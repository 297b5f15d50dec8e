// Running one case on the calling thread, and the verdict on what it raised.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "runner/case.hpp"
#include "runner/options.hpp"
#include "runner/outcome.hpp"
#include "runner/run_context.hpp"
#include "runner/settings.hpp"

namespace runner {

// What one case left behind; the case itself stays with whoever started it. A case that its
// run's stop ended leaves nothing: it keeps no evidence, and the run, stopped, reports it never.
struct CaseRun {
    CaseOutcome outcome;
    std::optional<std::chrono::nanoseconds> elapsed;  // only while time reporting is on
    std::string captured;
};

// Tells whether the case completes as ignored at once, without running.
bool completes_at_once(const RunConfig& config, const CaseDescriptor& descriptor);

// The verdict by expected-failure mode; raised holds the failure's message, if any.
CaseOutcome judge(const CaseDescriptor& descriptor, const std::optional<std::string>& raised);

// Runs the case on the calling thread as a case of the run: capture, clock, body, verdict,
// and with evidence settings that name a directory, the case's evidence folder. The case
// observes the run's stop.
CaseRun run_case(RunContext& run, const CaseDescriptor& descriptor, bool no_capture,
                 const std::optional<TimeOptions>& time_options, const EvidenceSettings* evidence = nullptr);

}  // namespace runner
