// Between the interrupt watch and the child-process runner of the same OS.
#pragma once

#include <cstddef>
#include <optional>
#include <system_error>

#include "platform/platform.hpp"

namespace platform::detail {

// run_child, with our end of the child's stdout closed once at least stdout_limit bytes came.
std::error_code run_child(const ChildSpec& request, std::optional<std::size_t> stdout_limit, ChildResult& result);

// From now on run_child starts no child, and each one waiting on a child ends it and
// returns std::errc::interrupted.
void refuse_children();

}  // namespace platform::detail
