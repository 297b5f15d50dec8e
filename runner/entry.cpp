#include "runner/entry.hpp"

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include "runner/source_location.hpp"
#include <iostream>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/options.hpp"
#include "runner/report/driver.hpp"
#include "runner/run_loop.hpp"

namespace runner {
namespace {

constexpr int EXIT_FAILED = 101;

void write_error(std::string_view message) {
    std::string line = "error: ";
    line += message;
    line += '\n';
    (void)platform::write_stderr(line);  // nowhere else to report it
}

// A failure nothing can catch: the thread's captured output first, so what led up to it
// is seen, then the report, with both streams held so no other thread cuts in.
[[noreturn]] void on_terminate() {
    static std::mutex streams;
    std::lock_guard hold(streams);
    if (const std::shared_ptr<CaptureBuffer> capture = thread_capture()) {
        set_thread_capture(nullptr);
        (void)platform::write_stdout(capture->take());
    }
    std::string message = "the process must abort";
    SourceLocation where = SourceLocation::current();
    try {
        if (const std::exception_ptr current = std::current_exception()) std::rethrow_exception(current);
    } catch (const CaseFailure& failure) {
        message = failure.message();
        where = failure.where();
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
        message = "a value that is not an exception was thrown";
    }
    write_failure_report(message, display_path(where.file_name()), where.line(), where.column());
    std::abort();
}

[[noreturn]] void end_process_now(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
}

}  // namespace

int run_main(int argc, char** argv, Registry registry, SettleAbandoned settle) {
    platform::prepare_process();
    std::set_terminate(on_terminate);
    name_current_thread("main", false);
    install_capture_streams();

    std::vector<std::string> args = platform::command_line_arguments(argc, argv);
    // The program path is not parsed; it only appears in the usage line.
    const std::string program = args.empty() ? "..." : args.front();
    if (!args.empty()) args.erase(args.begin());
    const ParseResult parsed = parse_command_line(args, text_variable);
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
        bool success = false;
        const std::error_code error = config.list
                                          ? report::list_report(config, registry)
                                          : report::run_report(config, registry, success);
        if (error) write_error("io error when listing tests: " + error_text(error));
        const int status = !error && (config.list || success) ? 0 : EXIT_FAILED;
        // Cases left running by an early stop are not waited for, nor torn down under; the
        // suite only gets to settle what they hold.
        if (cases_left_running()) {
            if (settle != nullptr) settle();
            end_process_now(status);
        }
        return status;
    } catch (const CaseFailure&) {
        return EXIT_FAILED;  // a runner failure; its report is already on stderr
    }
}

}  // namespace runner
