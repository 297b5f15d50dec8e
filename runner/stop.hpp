// Stopping a run: one token that the run loop, the cases, their fixtures and their tool runs
// all observe, and the way a case leaves when it is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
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

    // Called, from any thread and perhaps more than once, whenever the stop is set and no case
    // the run loop started is running any more. Set before the run starts.
    void on_settled(std::function<void()> settled) { settled_ = std::move(settled); }
    // The run loop's account of its cases: one began, before it can make anything; one ended,
    // everything it made removed.
    void case_began(const std::string& name);
    void case_ended(const std::string& name);
    // The cases begun and not yet ended.
    std::vector<std::string> running_cases() const;
    // True for the first caller only: the cases left running are named once.
    bool first_to_name_cases_left() { return !named_left_.exchange(true); }

private:
    void settle_if_idle();

    std::function<void()> settled_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> running_count_{0};
    mutable std::mutex running_mutex_;
    std::vector<std::string> running_;
    std::atomic<bool> named_left_{false};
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
