#include "platform/children.hpp"
#include "platform/platform.hpp"
#include "platform/testing.hpp"

namespace platform {

std::error_code run_child(const ChildSpec& request, ChildResult& result) {
    return detail::run_child(request, std::nullopt, result);
}

std::error_code run_child_reading_at_most(const ChildSpec& request, std::optional<std::size_t> stdout_limit,
                                          ChildResult& result) {
    return detail::run_child(request, stdout_limit, result);
}

}  // namespace platform
