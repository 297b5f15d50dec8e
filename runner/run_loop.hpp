// Selection and the run loop: cases on named worker threads, outcomes as report events.
#pragma once

#include <system_error>
#include <vector>

#include "runner/case.hpp"
#include "runner/options.hpp"
#include "runner/outcome.hpp"

namespace runner {

// The registry cases the configuration selects, in registry order.
std::vector<const CaseDescriptor*> select_cases(const RunConfig& config, Registry registry);

// Runs the selected cases and sends every report event to the sink. Returns the first
// error a sink operation returned; the run stops there.
std::error_code run_cases(const RunConfig& config, Registry registry, EventSink& sink);

// Runs one case on the calling thread: capture, thunk, outcome.
CompletedCase run_case_here(const CaseDescriptor& descriptor, const RunConfig& config);

}  // namespace runner
