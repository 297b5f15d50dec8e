// The report driver: picks the form, keeps the tally and turns report events into output.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "runner/case.hpp"
#include "runner/options.hpp"
#include "runner/outcome.hpp"
#include "runner/report/formatter.hpp"
#include "runner/report/log_file.hpp"
#include "runner/report/output.hpp"
#include "runner/report/tally.hpp"
#include "runner/settings.hpp"

namespace runner::report {

// How a run's report ended.
struct RunResult {
    std::error_code error;   // the output error that ended the report, if any
    bool succeeded = false;  // no error, and no counted case failed
};

// Whether the run report is coloured, decided once per run from the colour mode, whether
// standard output is a terminal, and the environment's colour conventions.
bool use_colour(const RunConfig& config, bool terminal, const SettingLookup& settings);

// Where the run report goes and what the driver may know of it, handed in by its caller:
// the driver looks at no terminal and no environment of its own.
struct ReportTerminal {
    OutputTarget& out;         // the report's target, showing colour when asked to
    bool is_terminal = false;  // whether that target is a terminal
    SettingLookup settings;    // where the colour conventions (NO_COLOR, TERM) are read
};

// The run report: an event sink that writes each event in the configured form, to the
// log file too, and counts the cases as they complete.
class RunReport final : public EventSink {
public:
    RunReport(const RunConfig& config, std::uint64_t workers, const ReportTerminal& terminal);

    // Opens the log file, when one is asked for.
    std::error_code open_log();

    std::error_code filtered_out(std::uint64_t count) override;
    std::error_code run_start(std::uint64_t count, std::optional<std::uint64_t> seed) override;
    std::error_code case_start(const CaseDescriptor& descriptor) override;
    std::error_code slow_case(const CaseDescriptor& descriptor) override;
    std::error_code case_completed(CompletedCase completed) override;

    // Ends the report of a run that the loop ended with loop_error (or none) after elapsed.
    RunResult finish(std::error_code loop_error, std::chrono::nanoseconds elapsed);

private:
    const RunConfig& config_;
    PlainTarget plain_;
    std::unique_ptr<Formatter> form_;
    LogFile log_;
    RunTally tally_;
};

// Writes the listing of the selected cases on standard output.
std::error_code list_report(const RunConfig& config, const std::vector<CaseDescriptor>& selected);

}  // namespace runner::report
