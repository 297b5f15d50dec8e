// The report driver: picks the form, keeps the tally and turns report events into output.
#pragma once

#include <system_error>

#include "runner/case.hpp"
#include "runner/options.hpp"
#include "runner/report/output.hpp"

namespace runner::report {

// Runs the selected cases and writes the run report to out. Sets success when no case
// counted as failed. Returns the output error that ended the run early, if any.
std::error_code run_report(const RunConfig& config, Registry registry, OutputTarget& out,
                           bool& success);

// Writes the listing of the selected cases to out.
std::error_code list_report(const RunConfig& config, Registry registry, OutputTarget& out);

}  // namespace runner::report
