#include "runner/report/driver.hpp"

#include <chrono>
#include <memory>

#include "platform/platform.hpp"
#include "runner/check.hpp"
#include "runner/outcome.hpp"
#include "runner/report/formatter.hpp"
#include "runner/report/json.hpp"
#include "runner/report/junit.hpp"
#include "runner/report/log_file.hpp"
#include "runner/report/output.hpp"
#include "runner/report/pretty.hpp"
#include "runner/report/terse.hpp"
#include "runner/run_loop.hpp"

namespace runner::report {
namespace {

class RunDriver final : public EventSink {
public:
    RunDriver(Formatter& form, LogFile& log, const RunConfig& config) : form_(form), log_(log) {
        tally_.show_output = config.show_output;
    }

    std::error_code filtered_out(std::uint64_t count) override {
        tally_.filtered_out = count;
        return {};
    }

    std::error_code run_start(std::uint64_t count, std::optional<std::uint64_t> seed) override {
        tally_.total = count;
        return form_.run_start(count, seed);
    }

    std::error_code case_start(const CaseDescriptor& descriptor) override {
        return form_.case_start(descriptor);
    }

    std::error_code slow_case(const CaseDescriptor& descriptor) override {
        return form_.slow_case(descriptor);
    }

    std::error_code case_completed(CompletedCase completed) override {
        if (log_.is_open()) {
            if (auto error = log_.write(log_line(completed))) return error;
        }
        if (auto error = form_.case_completed(completed, tally_)) return error;
        count(std::move(completed));
        return {};
    }

    RunTally& tally() { return tally_; }

private:
    void count(CompletedCase completed) {
        using Kind = CaseOutcome::Kind;
        TalliedCase entry{completed.descriptor, std::move(completed.captured)};
        switch (completed.outcome.kind) {
        case Kind::passed:
            ++tally_.passed;
            tally_.successes.push_back(std::move(entry));
            break;
        case Kind::failed:
            ++tally_.failed;
            tally_.failures.push_back(std::move(entry));
            break;
        case Kind::failed_with_message:
            ++tally_.failed;
            entry.output += "note: " + completed.outcome.message;
            tally_.failures.push_back(std::move(entry));
            break;
        case Kind::ignored:
            ++tally_.ignored;
            tally_.ignores.push_back(std::move(entry));
            break;
        case Kind::over_time_limit:
            ++tally_.failed;
            tally_.time_failures.push_back(std::move(entry));
            break;
        }
    }

    Formatter& form_;
    LogFile& log_;
    RunTally tally_;
};

std::unique_ptr<Formatter> make_form(Format format, OutputTarget& out, bool several_workers,
                                     std::optional<TimeOptions> time_options) {
    switch (format) {
    case Format::terse: return std::make_unique<TerseForm>(out);
    case Format::json: return std::make_unique<JsonForm>(out);
    case Format::junit: return std::make_unique<JunitForm>(out);
    case Format::pretty: break;
    }
    return std::make_unique<PrettyForm>(out, several_workers, time_options);
}

// Colour is decided once per run: asked for, or left to a terminal that sees the report alone.
bool use_colour(const RunConfig& config) {
    if (!platform::stdout_is_terminal()) return false;
    switch (config.colour) {
    case ColourMode::never: return false;
    case ColourMode::always: return true;
    case ColourMode::automatic: break;
    }
    return !config.no_capture;
}

}  // namespace

std::error_code run_report(const RunConfig& config, Registry registry, bool& success) {
    std::vector<CaseDescriptor> selected = select_cases(config, registry);
    const std::uint64_t workers = worker_count(config.worker_count, process_setting);
    // The machine-readable forms never carry colour.
    const bool machine = config.format == Format::json || config.format == Format::junit;
    StdoutTarget out(!machine && use_colour(config));
    const std::unique_ptr<Formatter> form =
        make_form(config.format, out, workers > 1, config.time_options);
    LogFile log;
    if (config.log_file) {
        if (auto error = log.open(*config.log_file)) return error;
    }
    RunDriver driver(*form, log, config);
    const auto start = std::chrono::steady_clock::now();
    if (auto error = run_cases(config, workers, selected, registry.size(), driver)) return error;
    RunTally& tally = driver.tally();
    tally.elapsed = std::chrono::steady_clock::now() - start;
    check(config.fail_fast || tally.counted() == tally.total,
          "assertion failed: opts.fail_fast || st.current_test_count() == st.total");
    return form->run_finish(tally, success);
}

std::error_code list_report(const RunConfig& config, Registry registry) {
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
    for (const CaseDescriptor& descriptor : select_cases(config, registry)) {
        ++tally.tests;
        if (descriptor.ignored) ++tally.ignored;
        if (auto error = form->case_discovered(descriptor, "test")) return error;
        if (log.is_open()) {
            if (auto error = log.write("test " + std::string(descriptor.name) + "\n")) return error;
        }
    }
    return form->discovery_finish(tally);
}

}  // namespace runner::report
