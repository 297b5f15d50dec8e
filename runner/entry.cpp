#include "runner/entry.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/backtrace.hpp"
#include "platform/environment.hpp"
#include "platform/interrupt.hpp"
#include "platform/terminal.hpp"
#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/evidence.hpp"
#include "runner/failure_report.hpp"
#include "runner/options.hpp"
#include "runner/report/driver.hpp"
#include "runner/run_context.hpp"
#include "runner/run_loop.hpp"
#include "runner/selection.hpp"
#include "runner/settings.hpp"
#include "runner/source_location.hpp"
#include "runner/stop.hpp"

namespace runner {
namespace {

constexpr int EXIT_FAILED = 101;

// How long the cases still running get to end once the run stops: their tools are ended at
// once, so this is only for removing what they hold. A tool run takes milliseconds.
constexpr std::chrono::seconds SETTLE_WITHIN{5};

void write_error(std::string_view message) {
    std::string line = "error: ";
    line += message;
    line += '\n';
    (void)platform::write_stderr(line);  // nowhere else to report it
}

// A failure nothing can catch: the thread's captured output first, so what led up to it
// is seen, then the report, with both streams held for good so no other thread cuts in.
[[noreturn]] void on_terminate() {
    standard_streams().lock();
    std::string report;  // of a failure raised through a check: written when it was raised
    std::string message = "the process must abort";
    SourceLocation where = SourceLocation::current();
    try {
        if (const std::exception_ptr current = std::current_exception()) std::rethrow_exception(current);
    } catch (const CaseFailure& failure) {
        report = failure.report();
        message = failure.message();
        where = failure.where();
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
        message = "a value that is not an exception was thrown";
    }
    // A failure raised while another unwinds comes here with no exception to look at.
    if (const CaseFailure* failure = failure_in_flight(); failure != nullptr && !std::current_exception()) {
        report = failure->report();
        message = failure->message();
        where = failure->where();
    }
    if (const std::shared_ptr<CaptureBuffer> capture = end_thread_capture()) {
        std::string captured = capture->take();
        // The report of this failure went into the capture when it was raised; it follows
        // the output instead of being told twice.
        if (!report.empty() && captured.ends_with(report)) {
            captured.resize(captured.size() - report.size());
            (void)platform::write_stdout(captured);
            (void)platform::write_stderr(report);
            std::abort();
        }
        (void)platform::write_stdout(captured);
    } else if (!report.empty()) {
        std::abort();  // already on standard error
    }
    write_failure_report(message, display_path(where.file_name()), where.line(), where.column());
    std::abort();
}

// Cases left running end with the process, before they could remove what they made (a
// case home, say): the user hears which, as that is left behind. The interrupt watch, which
// ends the process, names them only if standard error takes the line at once: a reader that
// went quiet must not hold the end.
void name_cases_left_running(RunStop& stop, const std::vector<std::string>& names,
                             std::error_code (*write)(std::string_view)) {
    if (!stop.first_to_name_cases_left()) return;
    std::string line = "warning: cases still running " + std::to_string(SETTLE_WITHIN.count()) +
                       " seconds after the run stopped end with the process, and what they had not "
                       "yet removed stays: ";
    const char* separator = "";
    for (const std::string& name : names) {
        line += separator;
        line += name;
        separator = ", ";
    }
    line += '\n';
    (void)write(line);  // nowhere else to report it
}

void warn_of_cases_left_running(RunStop& stop) {
    if (stop.cases_left_running())
        name_cases_left_running(stop, stop.cases_left_running_names(), platform::write_stderr);
}

// Started only for a run, on this thread before any other starts. Without it the run goes
// on, and a signal ends the process as it ends any program.
void watch_interrupts(RunContext& context) {
    RunStop& stop = context.stop;
    stop.on_settled(platform::interrupts_settled);
    const std::error_code refused = platform::watch_interrupts(
        [&stop] { stop.request(RunStop::Reason::interrupt); },
        // The process ends past the bound even while the main thread cannot name them.
        [&stop] { name_cases_left_running(stop, stop.running_cases(), platform::write_stderr_now); },
        SETTLE_WITHIN);
    if (!refused) return;
    (void)platform::write_stderr("warning: cannot watch for interrupts (" + error_text(refused) +
                                 "): an interrupt ends the suite at once, and what its case made stays\n");
}

// The run's context, for the life of the process.
RunContext* LIVE_CONTEXT = nullptr;

[[noreturn]] void end_process_now(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
}

// Runs the selected cases into the run report; a runner failure on the way raises.
report::RunResult run(const RunConfig& config, Registry registry, SettingsCheck check_settings,
                      RunContext& context) {
    const Selection selection = select_run(config, registry);
    LoopSettings loop;
    loop.run = &context;
    loop.settle_within = SETTLE_WITHIN;
    loop.workers = worker_count(config.worker_count, process_setting).value_or_fail();
    const EvidenceSettings evidence = evidence_settings(process_setting).value_or_fail();
    if (check_settings != nullptr) check_settings();
    loop.evidence = prepare_evidence(evidence);
    report::StdoutTarget out(true);
    report::RunReport report(config, loop.workers, {out, platform::stdout_is_terminal(), process_setting});
    if (auto error = report.open_log()) return {error, false};
    const auto start = std::chrono::steady_clock::now();
    const std::error_code error = run_cases(config, selection, report, loop);
    return report.finish(error, std::chrono::steady_clock::now() - start);
}

}  // namespace

int run_main(int argc, char** argv, Registry registry, SettingsCheck check_settings) {
    platform::prepare_process();
    // Never destroyed: an interrupt may stop the run, and a case left running may fail, while
    // the process ends. Held in LIVE_CONTEXT as well, so that a leak checker sees it held to
    // the end even where no interrupt watch holds it (a listing, a command-line error).
    RunContext* const context = new RunContext;
    LIVE_CONTEXT = context;
    // Here, on the main thread's large stack: a failing case may want a trace on a small one.
    // Only a run that writes traces pays for readying them.
    if (context->notes.mode() != TraceMode::off) platform::prepare_stack_traces();
    std::set_terminate(on_terminate);
    // The runner's own failures on this thread name it and share the run's notes.
    CaseContext main_thread{.run = context, .thread_name = "main"};
    const CaseScope on_main_thread(main_thread);
    install_capture_streams();

    std::vector<std::string> args = platform::command_line_arguments(argc, argv);
    // The program path is not parsed; it only appears in the usage line.
    const std::string program = args.empty() ? "..." : args.front();
    if (!args.empty()) args.erase(args.begin());
    const ParseResult parsed = parse_command_line(args, process_setting);
    if (const auto* error = std::get_if<CommandLineError>(&parsed)) {
        write_error(error->message);
        return EXIT_FAILED;
    }
    if (const auto* failure = std::get_if<SettingFailure>(&parsed)) {
        write_failure_report(failure->message, display_path(failure->where.file_name()),
                             failure->where.line(), failure->where.column());
        return EXIT_FAILED;
    }
    if (std::holds_alternative<UsageRequest>(parsed)) {
        if (const std::error_code error = platform::write_stdout(usage_text(program))) {
            write_error("io error when listing tests: " + error_text(error));
            return EXIT_FAILED;
        }
        return 0;
    }
    const RunConfig& config = std::get<RunConfig>(parsed);
    if (config.log_file) (void)platform::write_stderr("warning: `--logfile` is deprecated");

    try {
        std::error_code error;
        bool succeeded = false;
        if (config.list) {
            error = report::list_report(config, select_cases(config, registry));
        } else {
            watch_interrupts(*context);
            const report::RunResult result = run(config, registry, check_settings, *context);
            error = result.error;
            succeeded = result.succeeded;
        }
        warn_of_cases_left_running(context->stop);
        // An interrupted run adds nothing to its report.
        if (context->stop.reason() == RunStop::Reason::interrupt) platform::end_as_interrupted();
        if (error) write_error("io error when listing tests: " + error_text(error));
        const int status = !error && (config.list || succeeded) ? 0 : EXIT_FAILED;
        // Cases that outlived their chance to tidy up are not waited for, nor torn down under.
        if (context->stop.cases_left_running()) end_process_now(status);
        return status;
    } catch (const CaseFailure&) {
        warn_of_cases_left_running(context->stop);
        if (context->stop.reason() == RunStop::Reason::interrupt) platform::end_as_interrupted();
        if (context->stop.cases_left_running()) end_process_now(EXIT_FAILED);
        return EXIT_FAILED;  // a runner failure; its report is already on stderr
    }
}

}  // namespace runner
