/*
 * Keeps one mutex-guarded list of running children, holding the lock while the callbacks run, so a
 * callback must not call back into the registry.
 */
#include "platform/children.hpp"

#include <algorithm>

namespace platform::detail {

std::error_code ChildRegistry::start(const std::stop_token& stop,
                                     const std::function<std::error_code(RunningChild&)>& start) {
    const std::lock_guard lock(mutex_);
    // Checked under the lock, so a stop requested while this call waited for the mutex still
    // prevents the start.
    if (stop.stop_requested()) return std::make_error_code(std::errc::interrupted);
    RunningChild child;
    if (const std::error_code error = start(child)) return error;
    running_.push_back(child);
    return {};
}

bool ChildRegistry::forget_when(std::uint64_t id, const std::function<bool()>& take_status) {
    const std::lock_guard lock(mutex_);
    if (!take_status()) return false;
    const auto found =
        std::find_if(running_.begin(), running_.end(), [&](const RunningChild& child) { return child.id == id; });
    // An unlisted id is no error: the status was taken, so the result is still true.
    if (found != running_.end()) running_.erase(found);
    return true;
}

void ChildRegistry::end_all_now() const {
    const std::lock_guard lock(mutex_);
    for (const RunningChild& child : running_) end_child_tree(child);
}

ChildRegistry& children() {
    static ChildRegistry* const list = new ChildRegistry;
    return *list;
}

}  // namespace platform::detail
