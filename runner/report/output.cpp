/*
 * Sends report text to standard output, holding the standard_streams() lock so that other holders
 * of that lock cannot write in between.
 */
#include "runner/report/output.hpp"

#include <mutex>

#include "platform/terminal.hpp"
#include "runner/capture.hpp"

namespace runner::report {

std::error_code StdoutTarget::write(std::string_view text) {
    const std::lock_guard hold(standard_streams());
    return platform::write_stdout(text);
}

std::error_code StdoutTarget::write_coloured(std::string_view word, Colour colour) {
    const auto terminal_colour = colour == Colour::red     ? platform::TerminalColour::red
                                 : colour == Colour::green ? platform::TerminalColour::green
                                                           : platform::TerminalColour::yellow;
    // A terminal that cannot change colour still gets the word.
    const std::lock_guard hold(standard_streams());
    // A true result here means the colour could not be set. write takes the same lock again, so
    // the lock must allow its owner to re-enter.
    if (!colour_ || platform::set_stdout_colour(terminal_colour)) return write(word);
    if (auto error = write(word)) return error;
    return platform::reset_stdout_colour();
}

}  // namespace runner::report
