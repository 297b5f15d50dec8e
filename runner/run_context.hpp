// What one run shares among its threads, and the one pointer through which a thread of the
// run reaches what it works for.
#pragma once

#include <stop_token>
#include <string_view>
#include <utility>

#include "runner/failure_report.hpp"
#include "runner/settings.hpp"
#include "runner/stop.hpp"

namespace runner {

class CaptureBuffer;
class CaseEvidence;

// One run's shared state: run_main makes the process's, a test may make runs of its own.
// It must outlive every thread of the run, a case left running after a stop included.
class RunContext {
public:
    // Failure reports read the trace setting through settings at the first report; with
    // note_spent none of them carries the note.
    explicit RunContext(SettingLookup settings = process_setting, bool note_spent = false)
        : notes(std::move(settings), note_spent) {}
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

    RunStop stop;
    ReportNotes notes;
    RaisedFailures raised;
};

// What a running case and its fixtures reach on the case's thread, and what a failure raised
// there reports through. Threads of a run outside a case (its main thread, a worker before
// its case, a helper a case started) have one too, with no stop and no evidence.
struct CaseContext {
    // None: failure reports read the process's own settings and no raised failure is kept.
    RunContext* run = nullptr;
    // The thread's name in failure reports. Not copied: it must outlive the context.
    std::string_view thread_name = "<unnamed>";
    // The stop the case observes; outside a case, a token that never stops.
    std::stop_token stop = {};
    // Set as the case leaves through abandon_case.
    bool abandoned = false;
    // The case's evidence, or nullptr when none is kept.
    CaseEvidence* evidence = nullptr;
    // Where the thread's writes to the standard streams go, or nullptr for the streams
    // themselves. Held by a shared_ptr that outlives the context.
    CaptureBuffer* capture = nullptr;
};

// The calling thread's context, or nullptr outside any.
CaseContext* current_case();

// Makes the context the calling thread's for the scope's length.
class CaseScope {
public:
    explicit CaseScope(CaseContext& context);
    ~CaseScope();
    CaseScope(const CaseScope&) = delete;
    CaseScope& operator=(const CaseScope&) = delete;

private:
    CaseContext* previous_;
};

}  // namespace runner
