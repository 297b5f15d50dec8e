// Stopping a run: one token that the run loop, the cases, their fixtures and their tool runs
// all observe, and the way a case leaves when it is set.
#pragma once

#include <atomic>
#include <stop_token>

namespace runner {

// The one stop of a run. Whatever asks for it (an interrupt, an early stop of the loop) sets
// it first; everything that waits on it wakes only afterwards, so nothing ever sees a tool
// ended by the stop without seeing the stop.
class RunStop {
public:
    enum class Reason { none, interrupt, early };

    // The first request's reason stands; later requests change nothing. Safe from any thread.
    void request(Reason reason);

    bool requested() const { return source_.stop_requested(); }
    Reason reason() const { return reason_.load(); }
    std::stop_token token() const { return source_.get_token(); }

    // Set by the run loop when cases were still running after their chance to tidy up: the
    // process must not wait for them, nor run its exit handlers under them.
    void note_cases_left_running() { cases_left_running_ = true; }
    bool cases_left_running() const { return cases_left_running_.load(); }

private:
    std::stop_source source_;
    std::atomic<Reason> reason_{Reason::none};
    std::atomic<bool> cases_left_running_{false};
};

// The stop of the run whose case runs on the calling thread; outside a case, a token that
// never stops.
std::stop_token case_stop();

// What abandon_case raises. Not a failure: no report is written, no evidence kept, and the
// runner never reports the case.
struct CaseAbandoned {};

// Ends the calling case because its run is stopping.
[[noreturn]] void abandon_case();

// Tells whether the case on the calling thread is leaving through abandon_case.
bool case_abandoned();

}  // namespace runner
