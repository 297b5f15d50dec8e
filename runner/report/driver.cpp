/*
 * Turns the events of one run, or a selection of cases to list, into output in the configured
 * form. For a run, a RunReport is built, its log opened, and then each event goes through to the
 * form. A completed case also reaches the log and the tally, which finish checks and hands to the
 * form for the closing output. A listing needs no RunReport: list_report drives a form of its own
 * directly.
 */
#include "runner/report/driver.hpp"

#include <string>
#include <utility>

#include "runner/check.hpp"
#include "runner/failure_report.hpp"
#include "runner/report/json.hpp"
#include "runner/report/junit.hpp"
#include "runner/report/pretty.hpp"
#include "runner/report/terse.hpp"

namespace runner::report {
namespace {

std::unique_ptr<Formatter> make_form(Format format, OutputTarget& out, bool several_workers,
                                     std::optional<TimeOptions> time_options) {
    switch (format) {
    case Format::terse: return std::make_unique<TerseForm>(out);
    case Format::json: return std::make_unique<JsonForm>(out);
    case Format::junit: return std::make_unique<JunitForm>(out);
    case Format::pretty: break;
    }
    // Reached by break, so a value outside the enum also gets a form rather than none.
    return std::make_unique<PrettyForm>(out, several_workers, time_options);
}

}  // namespace

// Colour is asked for, or left to a terminal that sees the report alone and whose user has
// not turned colour off.
bool use_colour(const RunConfig& config, bool terminal, const SettingLookup& settings) {
    // This comes before the mode, so even ColourMode::always gives no colour away from a terminal.
    if (!terminal) return false;
    switch (config.colour) {
    case ColourMode::never: return false;
    case ColourMode::always: return true;
    case ColourMode::automatic: break;
    }
    return !config.no_capture && !colour_declined(settings);
}

// The form may keep a reference to plain_, so plain_ has to be declared before form_. The config
// and the terminal's target are held by reference too and must outlive the report.
RunReport::RunReport(const RunConfig& config, std::uint64_t workers, const ReportTerminal& terminal)
    : config_(config),
      plain_(terminal.out),
      // The machine-readable forms never carry colour.
      form_(make_form(config.format,
                      config.format != Format::json && config.format != Format::junit &&
                              use_colour(config, terminal.is_terminal, terminal.settings)
                          ? terminal.out
                          : plain_,
                      workers > 1, config.time_options)) {
    tally_.show_output = config.show_output;
}

// Has to precede the first completion: while the log is closed, case_completed skips it without an
// error.
std::error_code RunReport::open_log() {
    if (!config_.log_file) return {};
    return log_.open(*config_.log_file);
}

std::error_code RunReport::filtered_out(std::uint64_t count) {
    tally_.filtered_out = count;
    return {};
}

std::error_code RunReport::run_start(std::uint64_t count, std::optional<std::uint64_t> seed) {
    tally_.total = count;
    return form_->run_start(count, seed);
}

std::error_code RunReport::case_start(const CaseDescriptor& descriptor) { return form_->case_start(descriptor); }

std::error_code RunReport::slow_case(const CaseDescriptor& descriptor) { return form_->slow_case(descriptor); }

std::error_code RunReport::case_completed(CompletedCase completed) {
    if (log_.is_open()) {
        if (auto error = log_.write(log_line(completed))) return error;
    }
    // The form sees the tally before this case is counted.
    if (auto error = form_->case_completed(completed, tally_)) return error;
    // Moves the case away, so the log and the form must have read it by now.
    tally_.count(std::move(completed));
    return {};
}

RunResult RunReport::finish(std::error_code loop_error, std::chrono::nanoseconds elapsed) {
    // The form's run_finish is skipped here, so the JUnit form, which buffers its results until
    // then, writes no document.
    if (loop_error) return {loop_error, false};
    tally_.elapsed = elapsed;
    // With a total of 5, 3 passed, 1 failed and 1 ignored add up; without the ignored one the
    // count is 4 and the check fails. Only fail-fast may leave cases uncounted.
    if (!config_.fail_fast && tally_.counted() != tally_.total) {
        internal_error("assertion failed: opts.fail_fast || st.current_test_count() == st.total");
    }
    const std::error_code error = form_->run_finish(tally_);
    return {error, !error && tally_.succeeded()};
}

std::error_code list_report(const RunConfig& config, const std::vector<CaseDescriptor>& selected) {
    StdoutTarget out(false);
    // Listings have no JUnit form; they fall back to the pretty one.
    const Format format = config.format == Format::junit ? Format::pretty : config.format;
    const std::unique_ptr<Formatter> form = make_form(format, out, false, std::nullopt);
    LogFile log;
    if (config.log_file) {
        if (auto error = log.open(*config.log_file)) return error;
    }
    ListingTally tally;
    if (auto error = form->discovery_start()) return error;
    for (const CaseDescriptor& descriptor : selected) {
        ++tally.tests;
        // Ignored cases count in both numbers: three cases with one ignored give tests 3 and
        // ignored 1.
        if (descriptor.ignored) ++tally.ignored;
        if (auto error = form->case_discovered(descriptor, "test")) return error;
        if (log.is_open()) {
            if (auto error = log.write("test " + std::string(descriptor.name) + "\n")) return error;
        }
    }
    return form->discovery_finish(tally);
}

}  // namespace runner::report
