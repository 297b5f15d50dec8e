// This process's environment as "name=value" entries, and a child's environment made from
// it, written once for every OS; the small per-OS seam beneath them is how names are told
// apart and where the entries come from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/process.hpp"

namespace platform::detail {

// This process's environment with the changes applied, one "name=value" entry each, in UTF-8:
// a changed name takes the place of its first inherited entry, spelt as its last change spells
// it, and new names go to the end in the order they were first changed. A name this OS cannot
// hold, or a value with a NUL in it, is std::errc::invalid_argument.
std::error_code child_environment(const std::vector<EnvChange>& changes, std::vector<std::string>& entries);

// ---- per OS ----

// Tells whether this OS can hold a variable of this name.
bool valid_env_name(std::string_view name);

// Where the name of an entry ends: at its '=', or npos for an entry without one.
std::size_t env_name_length(std::string_view entry);

// This process's environment, each entry as the OS holds it but in UTF-8, in the OS's order.
std::error_code environment_entries(std::vector<std::string>& entries);

}  // namespace platform::detail
