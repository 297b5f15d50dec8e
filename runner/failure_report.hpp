// The failure report a failing thread writes, the thread names it shows, and the failures
// still in flight.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "runner/case_failure.hpp"
#include "runner/settings.hpp"
#include "runner/source_location.hpp"

namespace runner {

// What failure reports add after their message: a stack trace when the trace setting asks
// for one, else, on the first report only, a note on how to get one.
class ReportNotes {
public:
    // Reads the trace setting through settings at the first report; a spent note is never written.
    explicit ReportNotes(SettingLookup settings, bool note_spent = false);

    // The trace mode, read once, at the first call.
    TraceMode mode();

    // True exactly once: for the first report that may carry the note.
    bool take_note();

private:
    SettingLookup settings_;
    std::once_flag read_;
    TraceMode mode_ = TraceMode::off;
    std::atomic<bool> note_written_;
};

// The failure raised last on each thread of a run, while it may still be unwinding: a second
// one raised then ends the process before any handler sees the first.
class RaisedFailures {
public:
    // Keeps the failure as the calling thread's last.
    void keep(const CaseFailure& failure);

    // The calling thread's last failure, or nullptr. It stays in place until the calling
    // thread keeps or forgets another.
    const CaseFailure* last() const;

    // Drops the calling thread's last failure, once it was handled.
    void forget();

private:
    mutable std::mutex mutex_;
    std::map<std::thread::id, CaseFailure> last_;
};

// Writes the failure report of a failure raised on the calling thread: into the
// thread's capture when there is one, else to standard error. Returns the report. Its notes
// are those of the calling thread's run; outside any run, those of a run's first report.
std::string write_failure_report(std::string_view message, std::string_view file, unsigned line,
                                 unsigned column);

// Keeps the failure as the last one raised on the calling thread, for failure_in_flight; a
// thread outside any run keeps none.
void keep_raised_failure(const CaseFailure& failure);

// The failure that a check raised last on the calling thread of a run while it is still
// unwinding, or nothing. For the last words of a process that must abort, where the failure
// itself may be out of reach.
const CaseFailure* failure_in_flight();

// The runner's name for the calling thread, as its context gives it; "<unnamed>" without one.
std::string_view current_thread_name();

// Source files as failure reports show them: relative, with the OS's separator.
std::string display_path(std::string_view compiled_path);

}  // namespace runner
