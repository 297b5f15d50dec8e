// The process's standard output and error, written unbuffered, and the terminal's colour.
#pragma once

#include <string_view>
#include <system_error>

namespace platform {

// Writes all bytes to the process's standard output, unbuffered.
std::error_code write_stdout(std::string_view bytes);

// Writes all bytes to the process's standard error, unbuffered.
std::error_code write_stderr(std::string_view bytes);

// The same, for a thread that must never wait on a reader (one that ends the process): only
// while standard error can take more at once, each part of at most 4096 bytes; fails with
// errc::resource_unavailable_try_again, and writes no more, when it cannot. A line that short
// is written whole or not at all, unless another writer fills the same pipe in between.
std::error_code write_stderr_now(std::string_view bytes);

// Tells whether standard output is a terminal.
bool stdout_is_terminal();

enum class TerminalColour { red = 1, green = 2, yellow = 3 };

// Sets the foreground colour of what follows on the standard-output terminal. Fails
// when the terminal cannot show colour; the caller then writes plainly.
std::error_code set_stdout_colour(TerminalColour colour);

// Puts the standard-output terminal's attributes back to their defaults.
std::error_code reset_stdout_colour();

}  // namespace platform
