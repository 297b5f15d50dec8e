// The command line a Windows child is started with, from its program and arguments.
#pragma once

#include <string>
#include <string_view>

namespace platform::windows {

// Adds the argument to the line, after a space when the line holds one already, quoted so
// that the C runtime's split of the line gives back exactly this argument.
void append_quoted(std::wstring& line, std::wstring_view arg);

}  // namespace platform::windows
