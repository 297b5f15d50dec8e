/*
 * Sends text and colour sequences alike straight to the descriptors through one write helper,
 * keeping no state between calls.
 */
#include "platform/terminal.hpp"

#include <unistd.h>

#include <string_view>
#include <system_error>

#include "platform/ansi_colour.hpp"
#include "platform/fd.posix.hpp"

namespace platform {

using posix::write_all;

std::error_code write_stdout(std::string_view bytes) { return write_all(STDOUT_FILENO, bytes); }

std::error_code write_stderr(std::string_view bytes) { return write_all(STDERR_FILENO, bytes); }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// Success means only that the bytes were written; stdout_is_terminal tells whether a terminal
// receives them.
std::error_code set_stdout_colour(TerminalColour colour) {
    return write_all(STDOUT_FILENO, detail::ansi_colour(colour));
}

std::error_code reset_stdout_colour() { return write_all(STDOUT_FILENO, detail::ANSI_RESET); }

}  // namespace platform
