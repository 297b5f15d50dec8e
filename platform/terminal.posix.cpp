#include "platform/terminal.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "platform/ansi_colour.hpp"
#include "platform/fd.posix.hpp"

namespace platform {

using posix::write_all;

std::error_code write_stdout(std::string_view bytes) { return write_all(STDOUT_FILENO, bytes); }

std::error_code write_stderr(std::string_view bytes) { return write_all(STDERR_FILENO, bytes); }

std::error_code write_stderr_now(std::string_view bytes) {
    // A pipe shows ready while a page of it is free, and a write of at most PIPE_BUF bytes
    // then goes in whole at once. A file never waits, and a terminal only while its output
    // is held.
    static_assert(PIPE_BUF >= 4096);
    while (!bytes.empty()) {
        pollfd ready{.fd = STDERR_FILENO, .events = POLLOUT, .revents = 0};
        const int got = ::poll(&ready, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return posix::last_error();
        if (got == 0 || (ready.revents & POLLOUT) == 0)
            return std::make_error_code(std::errc::resource_unavailable_try_again);
        const std::string_view part = bytes.substr(0, 4096);
        if (const std::error_code error = write_all(STDERR_FILENO, part)) return error;
        bytes.remove_prefix(part.size());
    }
    return {};
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// Success means only that the bytes were written; stdout_is_terminal tells whether a terminal
// receives them.
std::error_code set_stdout_colour(TerminalColour colour) {
    return write_all(STDOUT_FILENO, detail::ansi_colour(colour));
}

std::error_code reset_stdout_colour() { return write_all(STDOUT_FILENO, detail::ANSI_RESET); }

}  // namespace platform
