/*
 * Sends bytes to the process's standard output and error through WriteFile and colours the
 * console's text. Plain writes loop until everything is out, while the urgent variant for standard
 * error switches a pipe to non-waiting mode for the length of the call. Colour goes out as escape
 * sequences where the console accepts them and otherwise as console attributes. Setting and
 * resetting both choose by the console's current mode, and on the attribute route they share the
 * remembered original attributes under one mutex.
 */
#include "platform/terminal.hpp"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/ansi_colour.hpp"
#include "platform/error.windows.hpp"
#include "platform/windows_h.hpp"

namespace platform {

namespace {

using windows::error_from;
using windows::last_error;

std::error_code write_all(DWORD which, std::string_view bytes) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    // GetStdHandle returns null, without setting an error code, when the process has no such
    // stream, so the code is supplied here.
    if (handle == nullptr) return error_from(ERROR_INVALID_HANDLE);
    while (!bytes.empty()) {
        // WriteFile counts in 32 bits: uncapped, a 4 GiB view would cast to a chunk of 0. With the
        // cap it goes out in pieces of at most 1 GiB.
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return last_error();
        if (written == 0) return error_from(ERROR_WRITE_FAULT);  // would loop for ever
        bytes.remove_prefix(written);
    }
    return {};
}

// GetConsoleMode succeeds only on a console handle, so output redirected to a file or pipe gives
// false.
bool stdout_console_mode(DWORD& mode) { return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0; }

// The attributes the console had before our first colour change, to go back to on reset.
std::mutex COLOUR_MUTEX;
std::optional<WORD> ORIGINAL_ATTRIBUTES;

constexpr WORD FOREGROUND_BITS = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE | FOREGROUND_INTENSITY;

}  // namespace

std::error_code write_stdout(std::string_view bytes) { return write_all(STD_OUTPUT_HANDLE, bytes); }

std::error_code write_stderr(std::string_view bytes) { return write_all(STD_ERROR_HANDLE, bytes); }

std::error_code write_stderr_now(std::string_view bytes) {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    if (handle == nullptr) return error_from(ERROR_INVALID_HANDLE);
    // A file never waits, and a console only while its output is held.
    if (GetFileType(handle) != FILE_TYPE_PIPE) return write_all(STD_ERROR_HANDLE, bytes);
    // A pipe that does not wait takes what fits; it waits again afterwards, for whoever else
    // writes through it.
    DWORD mode = PIPE_NOWAIT;
    if (!SetNamedPipeHandleState(handle, &mode, nullptr, nullptr)) return last_error();
    std::error_code error;
    while (!error && !bytes.empty()) {
        DWORD written = 0;
        // If the pipe keeps up, 10000 bytes go as 4096, 4096 and 1808. A short write just moves
        // the start forward, and the next pass tries the rest.
        const auto part = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 4096));
        if (!WriteFile(handle, bytes.data(), part, &written, nullptr)) {
            error = last_error();
        } else if (written == 0) {
            error = std::make_error_code(std::errc::resource_unavailable_try_again);
        }
        bytes.remove_prefix(written);
    }
    // Failures in the loop are kept in error instead of returned at once, so that this restore
    // runs on every way out of it.
    mode = PIPE_WAIT;
    (void)SetNamedPipeHandleState(handle, &mode, nullptr, nullptr);
    return error;
}

bool stdout_is_terminal() {
    DWORD mode = 0;
    return stdout_console_mode(mode);
}

std::error_code set_stdout_colour(TerminalColour colour) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode)) return last_error();
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
        SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        return write_all(STD_OUTPUT_HANDLE, detail::ansi_colour(colour));
    }
    // A console without escape sequences still takes attributes.
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out, &info)) return last_error();
    WORD foreground = 0;
    switch (colour) {
    case TerminalColour::red: foreground = FOREGROUND_RED; break;
    case TerminalColour::green: foreground = FOREGROUND_GREEN; break;
    case TerminalColour::yellow: foreground = FOREGROUND_RED | FOREGROUND_GREEN; break;
    }
    std::lock_guard lock(COLOUR_MUTEX);
    // Only the first change records them: on a second call info already holds our own colour.
    if (!ORIGINAL_ATTRIBUTES) ORIGINAL_ATTRIBUTES = info.wAttributes;
    // Background and other bits survive: 0x1F with red becomes 0x14.
    if (!SetConsoleTextAttribute(out, static_cast<WORD>((info.wAttributes & ~FOREGROUND_BITS) | foreground)))
        return last_error();
    return {};
}

std::error_code reset_stdout_colour() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode)) return last_error();
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return write_all(STD_OUTPUT_HANDLE, detail::ANSI_RESET);
    std::lock_guard lock(COLOUR_MUTEX);
    if (ORIGINAL_ATTRIBUTES && !SetConsoleTextAttribute(out, *ORIGINAL_ATTRIBUTES)) return last_error();
    return {};  // no colour was ever set through attributes: nothing to put back
}

}  // namespace platform
