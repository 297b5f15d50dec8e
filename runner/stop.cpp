/*
 * Ties a run's stop to the case that current_case() finds on the calling thread.
 */
#include "runner/stop.hpp"

#include "runner/run_context.hpp"

namespace runner {

void RunStop::request(Reason reason) {
    Reason none = Reason::none;
    (void)reason_.compare_exchange_strong(none, reason);
    // Last, so that a woken waiter finds the reason stored.
    source_.request_stop();
}

std::stop_token case_stop() {
    const CaseContext* context = current_case();
    return context != nullptr ? context->stop : std::stop_token();
}

void abandon_case() {
    // Set before the throw, so case_abandoned() holds during unwinding.
    if (CaseContext* context = current_case()) context->abandoned = true;
    throw CaseAbandoned{};
}

bool case_abandoned() {
    const CaseContext* context = current_case();
    return context != nullptr && context->abandoned;
}

}  // namespace runner
