// Escapes used in failure messages.
#pragma once

#include <string>
#include <string_view>

namespace runner::text {

// The text between double quotes, with backslash, double quote and control characters
// written as backslash escapes (so a Windows path shows doubled backslashes).
std::string quoted_form(std::string_view text);

}  // namespace runner::text
