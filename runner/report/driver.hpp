// The report driver: picks the form, keeps the tally and turns report events into output.
#pragma once

#include <system_error>

#include "runner/case.hpp"
#include "runner/options.hpp"

namespace runner::report {

// Runs the selected cases and writes the run report on standard output. Sets success
// when no case counted as failed. Returns the output error that ended the run, if any.
std::error_code run_report(const RunConfig& config, Registry registry, bool& success);

// Writes the listing of the selected cases on standard output.
std::error_code list_report(const RunConfig& config, Registry registry);

}  // namespace runner::report
