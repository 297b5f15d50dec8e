// A check of text that goes to the system as a C string, for every OS's files.
#pragma once

#include <string_view>

namespace platform::detail {

// Tells whether the text holds a NUL byte, where a C string would end early.
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace platform::detail
