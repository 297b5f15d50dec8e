// The seam in run_child's wait that the self-tests fill through set_child_wait_hook.
#pragma once

#include <atomic>

namespace platform::detail {

// Called each time a run_child's wait for its child returns; null: nothing is called.
extern std::atomic<void (*)()> CHILD_WAIT_HOOK;

// Calls the hook, when one is set.
inline void child_wait_returned() {
    if (const auto hook = CHILD_WAIT_HOOK.load(std::memory_order_acquire)) hook();
}

}  // namespace platform::detail
