#include "runner/stop.hpp"

#include <mutex>

#include "runner/run_context.hpp"

namespace runner {

void RunStop::request(Reason reason) {
    Reason none = Reason::none;
    (void)reason_.compare_exchange_strong(none, reason);
    source_.request_stop();
    stopping_.store(true);
    // A read-modify-write, not a load, so it takes its place in the count's one order of
    // changes: a case counted after it reads what it wrote (acquire on release), so its token
    // shows the stop before the case can make anything, though the run settled without it;
    // a case that ends after it sees `stopping_` the same way and settles the run itself.
    if (running_count_.fetch_add(0) == 0) settle_if_idle();
}

void RunStop::case_began(const std::string& name) {
    {
        const std::lock_guard hold(running_mutex_);
        running_.push_back(name);
    }
    running_count_.fetch_add(1);
}

void RunStop::case_ended(const std::string& name) {
    {
        const std::lock_guard hold(running_mutex_);
        for (auto it = running_.begin(); it != running_.end(); ++it) {
            if (*it == name) {
                running_.erase(it);
                break;
            }
        }
    }
    if (running_count_.fetch_sub(1) == 1 && stopping_.load()) settle_if_idle();
}

std::vector<std::string> RunStop::running_cases() const {
    const std::lock_guard hold(running_mutex_);
    return running_;
}

void RunStop::settle_if_idle() {
    if (settled_) settled_();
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
