#include "runner/failure_report.hpp"

#include <exception>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "platform/backtrace.hpp"
#include "platform/path.hpp"
#include "platform/thread.hpp"
#include "runner/capture.hpp"

namespace runner {
namespace {

// A view, not a string: a thread_local with a destructor makes the Windows threads library
// delete a key as the process exits, which can hang that exit for good.
thread_local std::string_view THREAD_NAME = "<unnamed>";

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

ReportNotes& process_notes() {
    // Never destroyed: a case left running may still fail while the process ends.
    static ReportNotes* const notes = new ReportNotes(process_setting);
    return *notes;
}

std::atomic<ReportNotes*> NOTES_IN_PLACE{nullptr};

// The trace from the failing check outwards; the short one stops at the case's thunk.
// The three frames it leaves out are its own, the report's and fail's, so none of the three
// may be folded into its caller, or the trace would lose the frame of the failing check.
[[gnu::noinline]] std::string stack_trace(TraceMode mode) {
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

ReportNotes::ReportNotes(SettingLookup settings, bool note_spent)
    : settings_(std::move(settings)), note_written_(note_spent) {}

TraceMode ReportNotes::mode() {
    std::call_once(read_, [this] { mode_ = trace_mode(settings_); });
    return mode_;
}

bool ReportNotes::take_note() { return !note_written_.exchange(true); }

ReportNotes& report_notes() {
    ReportNotes* const in_place = NOTES_IN_PLACE.load();
    return in_place != nullptr ? *in_place : process_notes();
}

ReportNotesInPlace::ReportNotesInPlace(ReportNotes& notes) : previous_(NOTES_IN_PLACE.exchange(&notes)) {}

ReportNotesInPlace::~ReportNotesInPlace() { NOTES_IN_PLACE = previous_; }

[[gnu::noinline]] void fail(std::string message, SourceLocation where) {
    std::string report =
        write_failure_report(message, display_path(where.file_name()), where.line(), where.column());
    {
        RaisedFailures& failures = raised_failures();
        const std::lock_guard lock(failures.mutex);
        failures.last.insert_or_assign(std::this_thread::get_id(), CaseFailure(message, where, report));
    }
    throw CaseFailure(std::move(message), where, std::move(report));
}

void internal_error(std::string message, SourceLocation where) { fail(std::move(message), where); }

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

[[gnu::noinline]] std::string write_failure_report(std::string_view message, std::string_view file,
                                                   unsigned line, unsigned column) {
    std::string report = "\nthread '" + std::string(THREAD_NAME) + "' (" +
                         std::to_string(platform::current_thread_id()) + ") panicked at ";
    report += file;
    report += ":" + std::to_string(line) + ":" + std::to_string(column) + ":\n";
    report += message;
    report += '\n';
    ReportNotes& notes = report_notes();
    if (const TraceMode mode = notes.mode(); mode != TraceMode::off) {
        report += stack_trace(mode);
    } else if (notes.take_note()) {
        report += "note: set the environment variable `PRIMER_TEST_BACKTRACE=1` to show a stack trace\n";
    }
    // One write, so a report never interleaves with another thread's output.
    write_captured_or_stderr(report);
    return report;
}

std::string_view current_thread_name() { return THREAD_NAME; }

void name_current_thread(std::string_view name, bool also_os_name) {
    if (also_os_name) platform::set_current_thread_name(name);
    THREAD_NAME = name;
}

std::string display_path(std::string_view compiled_path) {
    std::string out(compiled_path);
    for (char& c : out) c = platform::native_separator(c);
    return out;
}

}  // namespace runner
