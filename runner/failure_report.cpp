#include "runner/failure_report.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/backtrace.hpp"
#include "platform/path.hpp"
#include "platform/thread.hpp"
#include "runner/capture.hpp"
#include "runner/run_context.hpp"

namespace runner {
namespace {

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

void RaisedFailures::keep(const CaseFailure& failure) {
    const std::lock_guard lock(mutex_);
    last_.insert_or_assign(std::this_thread::get_id(), failure);
}

const CaseFailure* RaisedFailures::last() const {
    const std::lock_guard lock(mutex_);
    const auto found = last_.find(std::this_thread::get_id());
    return found == last_.end() ? nullptr : &found->second;
}

void RaisedFailures::forget() {
    const std::lock_guard lock(mutex_);
    last_.erase(std::this_thread::get_id());
}

void keep_raised_failure(const CaseFailure& failure) {
    if (const CaseContext* context = current_case(); context != nullptr && context->run != nullptr) {
        context->run->raised.keep(failure);
    }
}

const CaseFailure* failure_in_flight() {
    if (std::uncaught_exceptions() == 0) return nullptr;
    const CaseContext* context = current_case();
    return context != nullptr && context->run != nullptr ? context->run->raised.last() : nullptr;
}

[[gnu::noinline]] std::string write_failure_report(std::string_view message, std::string_view file,
                                                   unsigned line, unsigned column) {
    std::string report = "\nthread '" + std::string(current_thread_name()) + "' (" +
                         std::to_string(platform::current_thread_id()) + ") panicked at ";
    report += file;
    report += ":" + std::to_string(line) + ":" + std::to_string(column) + ":\n";
    report += message;
    report += '\n';
    const CaseContext* context = current_case();
    // Outside any run, every report is as a run's first.
    std::optional<ReportNotes> own;
    ReportNotes& notes =
        context != nullptr && context->run != nullptr ? context->run->notes : own.emplace(process_setting);
    if (const TraceMode mode = notes.mode(); mode != TraceMode::off) {
        report += stack_trace(mode);
    } else if (notes.take_note()) {
        report += "note: set the environment variable `PRIMER_TEST_BACKTRACE=1` to show a stack trace\n";
    }
    // One write, so a report never interleaves with another thread's output.
    write_captured_or_stderr(report);
    return report;
}

std::string_view current_thread_name() {
    const CaseContext* context = current_case();
    return context != nullptr ? context->thread_name : "<unnamed>";
}

std::string display_path(std::string_view compiled_path) {
    std::string out(compiled_path);
    for (char& c : out) c = platform::native_separator(c);
    return out;
}

}  // namespace runner
