// When a child's exchange must end, read on a clock the caller may choose: the OS-neutral
// child-run loop keeps it, and each OS turns it into its own wait arguments.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace platform {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;
    // Reads the time: the steady clock, or a test's own so that no test waits for it.
    using Now = std::function<Clock::time_point()>;

    // Without a limit, the deadline is the end of time. (An optional time point here trips a
    // false maybe-uninitialized warning in g++ 12.)
    explicit Deadline(const std::optional<std::chrono::milliseconds>& timeout, Now now = &Clock::now)
        : now_(std::move(now)) {
        if (!timeout) return;
        limited_ = true;
        const Clock::time_point start = now_();
        // A limit beyond what the clock can hold is no limit in practice.
        const auto room =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
        if (*timeout < room) at_ = start + *timeout;
    }

    bool limited() const { return limited_; }
    bool passed() const { return limited_ && now_() >= at_; }

    // Milliseconds left for a system wait, rounded up so it never wakes just before the
    // deadline, and at most `cap`; `unlimited` when there is no deadline.
    template <class Count>
    Count wait_milliseconds(Count unlimited, Count cap) const {
        if (!limited_) return unlimited;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - now_());
        if (left.count() <= 0) return 0;
        return static_cast<Count>(std::min<std::chrono::milliseconds::rep>(left.count(), cap));
    }

private:
    Now now_;
    bool limited_ = false;
    Clock::time_point at_ = Clock::time_point::max();
};

}  // namespace platform
