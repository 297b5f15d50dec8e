// Stopping a run: one token that the run loop, the cases, their fixtures and their tool runs
// all observe, and the way a case leaves when it is set.
#pragma once

#include <atomic>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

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
    // process must not wait for them, nor run its exit handlers under them. Their names are
    // there once cases_left_running() tells so.
    void note_cases_left_running(std::vector<std::string> names) {
        left_running_ = std::move(names);
        cases_left_running_.store(true, std::memory_order_release);
    }
    bool cases_left_running() const { return cases_left_running_.load(std::memory_order_acquire); }
    const std::vector<std::string>& cases_left_running_names() const { return left_running_; }

private:
    std::stop_source source_;
    std::atomic<Reason> reason_{Reason::none};
    std::vector<std::string> left_running_;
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
