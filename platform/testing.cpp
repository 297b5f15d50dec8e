#include "platform/testing.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/child_process.hpp"
#include "platform/child_wait_hook.hpp"
#include "platform/children.hpp"
#include "platform/tree_walk_hook.hpp"

namespace platform {

std::error_code run_child_reading_at_most(const ChildSpec& request, std::optional<std::size_t> stdout_limit,
                                          ChildResult& result) {
    const std::unique_ptr<detail::ChildProcess> child = detail::make_child_process({stdout_limit});
    return detail::run_child_through(*child, detail::children(), request, &Deadline::Clock::now, result);
}

void set_tree_walk_hook(TreeWalkHook hook) { detail::TREE_WALK_HOOK.store(hook, std::memory_order_release); }

void set_tree_removal_hook(TreeWalkHook hook) {
    detail::TREE_REMOVAL_HOOK.store(hook, std::memory_order_release);
}

void set_child_wait_hook(ChildWaitHook hook) {
    detail::CHILD_WAIT_HOOK.store(hook, std::memory_order_release);
}

}  // namespace platform
