/*
 * Forwards to detail::run_child with the optional middle argument empty, returning its error
 * unchanged.
 */
#include "platform/children.hpp"
#include "platform/process.hpp"

namespace platform {

std::error_code run_child(const ChildSpec& request, ChildResult& result) {
    return detail::run_child(request, std::nullopt, result);
}

}  // namespace platform
