#include "runner/check.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/platform.hpp"
#include "runner/capture.hpp"
#include "runner/options.hpp"
#include "runner/text/escape.hpp"

namespace runner {
namespace {

thread_local std::string THREAD_NAME = "<unnamed>";

// The last failure raised on each thread; a second one raised while it unwinds ends the
// process before any handler sees it. Not a thread_local: an object with a destructor
// there hangs thread exit under some Windows runtimes.
struct RaisedFailures {
    std::mutex mutex;
    std::map<std::thread::id, CaseFailure> last;
};

RaisedFailures& raised_failures() {
    // Never destroyed: terminate may look here while the process ends.
    static RaisedFailures* const failures = new RaisedFailures;
    return *failures;
}

// Only the first failure report of the process carries the note.
std::atomic<bool> NOTE_WRITTEN{false};

enum class TraceMode { off, short_trace, full };

// Read once, at the first failure report, as the setting promises.
TraceMode trace_mode() {
    static const TraceMode mode = [] {
        // Any value counts here, even one that is not valid text.
        const std::optional<std::string> value = platform::get_env(SETTING_BACKTRACE);
        if (!value || *value == "0") return TraceMode::off;
        return *value == "full" ? TraceMode::full : TraceMode::short_trace;
    }();
    return mode;
}

// The trace from the failing check outwards; the short one stops at the case's thunk.
std::string stack_trace(TraceMode mode) {
    std::string text = "stack backtrace:\n";
    const std::vector<std::string> frames = platform::stack_frames(3);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::string number = std::to_string(i);
        text += std::string(number.size() < 4 ? 4 - number.size() : 0, ' ') + number + ": " +
                frames[i] + "\n";
        if (mode == TraceMode::short_trace && frames[i].find("case_thunk") != std::string::npos) {
            text += "note: frames outside the test are left out; set `PRIMER_TEST_BACKTRACE=full` "
                    "for the whole trace.\n";
            break;
        }
    }
    return text;
}

}  // namespace

std::string error_text(const std::error_code& error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

void fail(std::string message, SourceLocation where) {
    std::string report =
        write_failure_report(message, display_path(where.file_name()), where.line(), where.column());
    {
        RaisedFailures& failures = raised_failures();
        const std::lock_guard lock(failures.mutex);
        failures.last.insert_or_assign(std::this_thread::get_id(), CaseFailure(message, where, report));
    }
    throw CaseFailure(std::move(message), where, std::move(report));
}

const CaseFailure* failure_in_flight() {
    if (std::uncaught_exceptions() == 0) return nullptr;
    RaisedFailures& failures = raised_failures();
    const std::lock_guard lock(failures.mutex);
    const auto found = failures.last.find(std::this_thread::get_id());
    return found == failures.last.end() ? nullptr : &found->second;
}

void forget_raised_failure() {
    RaisedFailures& failures = raised_failures();
    const std::lock_guard lock(failures.mutex);
    failures.last.erase(std::this_thread::get_id());
}

void check(bool ok, std::string_view message, SourceLocation where) {
    if (!ok) fail(std::string(message), where);
}

void check_equal(std::string_view left, std::string_view right, std::string_view message,
                 SourceLocation where) {
    if (left == right) return;
    std::string text = "assertion failed: left == right: ";
    text += message;
    text += "\n  left: " + text::quoted_form(left);
    text += "\n right: " + text::quoted_form(right);
    fail(std::move(text), where);
}

void fail_unexpected(std::string_view what, const std::error_code& error,
                     SourceLocation where) {
    std::string text = "unexpected error: ";
    text += what;
    text += ": " + error_text(error);
    fail(std::move(text), where);
}

std::string write_failure_report(std::string_view message, std::string_view file, unsigned line,
                                 unsigned column) {
    std::string report = "\nthread '" + THREAD_NAME + "' (" +
                         std::to_string(platform::current_thread_id()) + ") panicked at ";
    report += file;
    report += ":" + std::to_string(line) + ":" + std::to_string(column) + ":\n";
    report += message;
    report += '\n';
    if (const TraceMode mode = trace_mode(); mode != TraceMode::off) {
        report += stack_trace(mode);
    } else if (!NOTE_WRITTEN.exchange(true)) {
        report += "note: set the environment variable `PRIMER_TEST_BACKTRACE=1` to show a stack trace\n";
    }
    // One write, so a report never interleaves with another thread's output.
    write_captured_or_stderr(report);
    return report;
}

const std::string& current_thread_name() { return THREAD_NAME; }

void name_current_thread(std::string name, bool also_os_name) {
    if (also_os_name) platform::set_current_thread_name(name);
    THREAD_NAME = std::move(name);
}

std::string display_path(std::string_view compiled_path) {
    std::string out(compiled_path);
    for (char& c : out) c = platform::native_separator(c);
    return out;
}

}  // namespace runner
