#include "runner/stop.hpp"

#include <utility>

namespace runner {
namespace {

// The calling thread's case: the stop it observes and whether it is being abandoned.
// A stop_token has a destructor, which a thread_local must not have (it hangs thread exit
// under some Windows runtimes), so the thread keeps a pointer to the scope's copy.
thread_local const std::stop_token* CASE_STOP = nullptr;
thread_local bool CASE_ABANDONED = false;

}  // namespace

void RunStop::request(Reason reason) {
    Reason none = Reason::none;
    (void)reason_.compare_exchange_strong(none, reason);
    source_.request_stop();
}

std::stop_token case_stop() { return CASE_STOP != nullptr ? *CASE_STOP : std::stop_token(); }

CaseStopScope::CaseStopScope(std::stop_token token)
    : token_(std::move(token)), previous_(std::exchange(CASE_STOP, &token_)),
      previous_abandoned_(std::exchange(CASE_ABANDONED, false)) {}

CaseStopScope::~CaseStopScope() {
    CASE_STOP = previous_;
    CASE_ABANDONED = previous_abandoned_;
}

void abandon_case() {
    CASE_ABANDONED = true;
    throw CaseAbandoned{};
}

bool case_abandoned() { return CASE_ABANDONED; }

}  // namespace runner
