#include "platform/child_wait_hook.hpp"
#include "platform/children.hpp"
#include "platform/process.hpp"

namespace platform {

std::atomic<void (*)()> detail::CHILD_WAIT_HOOK{nullptr};

std::error_code run_child(const ChildSpec& request, ChildResult& result) {
    return detail::run_child(request, std::nullopt, result);
}

}  // namespace platform
