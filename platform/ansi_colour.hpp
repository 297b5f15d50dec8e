// The escape sequences that colour a terminal's text, which terminals take on every OS.
#pragma once

#include <string>
#include <string_view>

#include "platform/terminal.hpp"

namespace platform::detail {

// The sequence that sets the foreground colour: ESC [ 3 n m, n being the colour's number.
inline std::string ansi_colour(TerminalColour colour) {
    return {'\x1b', '[', '3', static_cast<char>('0' + static_cast<int>(colour)), 'm'};
}

// The sequence that puts the terminal's attributes back to their defaults.
inline constexpr std::string_view ANSI_RESET = "\x1b[0m";

}  // namespace platform::detail
