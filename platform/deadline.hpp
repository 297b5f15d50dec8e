// When a child's exchange must end; shared by both OS files, which only turn it into their
// own wait arguments.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace platform {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // Without a limit, the deadline is the end of time. (An optional time point here trips a
    // false maybe-uninitialized warning in g++ 12.)
    explicit Deadline(const std::optional<std::chrono::milliseconds>& timeout) {
        if (!timeout) return;
        limited_ = true;
        const Clock::time_point now = Clock::now();
        // A limit beyond what the clock can hold is no limit in practice.
        const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
        if (*timeout < room) at_ = now + *timeout;
    }

    bool limited() const { return limited_; }
    bool passed() const { return limited_ && Clock::now() >= at_; }

    // Milliseconds left for a system wait, rounded up so it never wakes just before the
    // deadline, and at most `cap`; `unlimited` when there is no deadline.
    template <class Count>
    Count wait_milliseconds(Count unlimited, Count cap) const {
        if (!limited_) return unlimited;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now());
        if (left.count() <= 0) return 0;
        return static_cast<Count>(std::min<std::chrono::milliseconds::rep>(left.count(), cap));
    }

private:
    bool limited_ = false;
    Clock::time_point at_ = Clock::time_point::max();
};

}  // namespace platform
