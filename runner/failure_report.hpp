// The failure report a failing thread writes, the thread names it shows, and the runner's
// own broken invariants.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "runner/check.hpp"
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

// The notes every failure report of the process uses: the process's own, unless a
// ReportNotesInPlace has put others in their place.
ReportNotes& report_notes();

// Puts other notes in place of the process's for its lifetime, on every thread.
class ReportNotesInPlace {
public:
    explicit ReportNotesInPlace(ReportNotes& notes);
    ~ReportNotesInPlace();
    ReportNotesInPlace(const ReportNotesInPlace&) = delete;
    ReportNotesInPlace& operator=(const ReportNotesInPlace&) = delete;

private:
    ReportNotes* previous_;
};

// Writes the failure report of a failure raised on the calling thread: into the
// thread's capture when there is one, else to standard error. Returns the report.
std::string write_failure_report(std::string_view message, std::string_view file, unsigned line,
                                 unsigned column);

// Reports a broken invariant of the runner itself as a failure of the calling thread and
// raises it; the run then ends with status 101.
[[noreturn]] void internal_error(std::string message, SourceLocation where = SourceLocation::current());

// The failure that a check raised last on the calling thread while it is still unwinding,
// or nothing. For the last words of a process that must abort, where the failure itself may
// be out of reach.
const CaseFailure* failure_in_flight();

// Drops what failure_in_flight keeps for the calling thread, once its failure was handled.
void forget_raised_failure();

// The runner's name for the calling thread ("<unnamed>" until one is given).
std::string_view current_thread_name();

// Names the calling thread for failure reports and, as far as the OS allows, for the OS.
// The name is not copied: it must stay in place while the thread may fail.
void name_current_thread(std::string_view name, bool also_os_name = true);

// Source files as failure reports show them: relative, with the OS's separator.
std::string display_path(std::string_view compiled_path);

}  // namespace runner
