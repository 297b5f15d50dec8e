/*
 * Wraps Windows error numbers in std::error_code through one shared category object. last_error
 * takes the thread's number and passes it to error_from, which pairs it with that category.
 * Nothing is looked up at that point: the table is searched when a code is compared with a
 * std::errc value, and the system is asked for a text when message() is called.
 */
#include "platform/error.windows.hpp"

#include <string>

#include "platform/handle.windows.hpp"
#include "platform/utf16.windows.hpp"
#include "platform/windows_h.hpp"

namespace platform::windows {
namespace {

// One row of the table below. The search stops at the first match, so a second row for the same
// code would have no effect, while several codes may share one condition.
struct Equivalent {
    DWORD code;
    std::errc condition;
};

// The errors this project's callers and the standard library can meet, with the portable
// condition each one means.
constexpr Equivalent EQUIVALENTS[] = {
    {ERROR_INVALID_FUNCTION, std::errc::function_not_supported},
    {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
    {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
    {ERROR_TOO_MANY_OPEN_FILES, std::errc::too_many_files_open},
    {ERROR_ACCESS_DENIED, std::errc::permission_denied},
    {ERROR_INVALID_HANDLE, std::errc::bad_file_descriptor},
    {ERROR_NOT_ENOUGH_MEMORY, std::errc::not_enough_memory},
    {ERROR_OUTOFMEMORY, std::errc::not_enough_memory},
    {ERROR_INVALID_DRIVE, std::errc::no_such_device},
    {ERROR_NOT_SAME_DEVICE, std::errc::cross_device_link},
    {ERROR_WRITE_PROTECT, std::errc::read_only_file_system},
    {ERROR_NOT_READY, std::errc::resource_unavailable_try_again},
    {ERROR_SHARING_VIOLATION, std::errc::permission_denied},
    {ERROR_LOCK_VIOLATION, std::errc::no_lock_available},
    {ERROR_HANDLE_DISK_FULL, std::errc::no_space_on_device},
    {ERROR_NOT_SUPPORTED, std::errc::not_supported},
    {ERROR_BAD_NETPATH, std::errc::no_such_file_or_directory},
    {ERROR_BAD_NET_NAME, std::errc::no_such_file_or_directory},
    {ERROR_FILE_EXISTS, std::errc::file_exists},
    {ERROR_INVALID_PARAMETER, std::errc::invalid_argument},
    {ERROR_BROKEN_PIPE, std::errc::broken_pipe},
    {ERROR_DISK_FULL, std::errc::no_space_on_device},
    {ERROR_CALL_NOT_IMPLEMENTED, std::errc::function_not_supported},
    {ERROR_INSUFFICIENT_BUFFER, std::errc::no_buffer_space},
    {ERROR_INVALID_NAME, std::errc::no_such_file_or_directory},
    {ERROR_NEGATIVE_SEEK, std::errc::invalid_argument},
    {ERROR_DIR_NOT_EMPTY, std::errc::directory_not_empty},
    {ERROR_BUSY, std::errc::device_or_resource_busy},
    {ERROR_ALREADY_EXISTS, std::errc::file_exists},
    {ERROR_BAD_EXE_FORMAT, std::errc::executable_format_error},
    {ERROR_FILENAME_EXCED_RANGE, std::errc::filename_too_long},
    {ERROR_DIRECTORY, std::errc::not_a_directory},
    {ERROR_NO_DATA, std::errc::broken_pipe},
    {WAIT_TIMEOUT, std::errc::timed_out},
    {ERROR_OPERATION_ABORTED, std::errc::operation_canceled},
    {ERROR_NOACCESS, std::errc::bad_address},
    {ERROR_MAX_THRDS_REACHED, std::errc::resource_unavailable_try_again},
    {ERROR_NO_UNICODE_TRANSLATION, std::errc::illegal_byte_sequence},
    {ERROR_PRIVILEGE_NOT_HELD, std::errc::operation_not_permitted},
    {ERROR_TIMEOUT, std::errc::timed_out},
    {ERROR_CANT_RESOLVE_FILENAME, std::errc::too_many_symbolic_link_levels},
};

// Works from the end only, so punctuation inside the text stays: "Access is denied.\r\n" becomes
// "Access is denied". A text made up of nothing else ends up empty.
std::string trimmed(std::string text) {
    // System texts end in ".\r\n"; callers add their own punctuation after the text.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

class WindowsCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "windows"; }

    std::string message(int value) const override {
        wchar_t* buffer = nullptr;
        // With ALLOCATE_BUFFER the function stores a pointer to its own buffer, so it is given the
        // address of our pointer, cast to the type it declares. IGNORE_INSERTS leaves placeholders
        // such as %1 in the text, because no arguments are passed to fill them.
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, static_cast<DWORD>(value), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        // The caller has to free this buffer, so it gets an owner before the early return and
        // before a conversion that may throw.
        const LocalMemory<wchar_t> owned(buffer);
        if (length == 0 || buffer == nullptr) return "unknown Windows error " + std::to_string(value);
        return trimmed(utf16::to_utf8(std::wstring_view(owned.get(), length)));
    }

    // Comparing a code with a std::errc value ends up here: ERROR_FILE_NOT_FOUND and
    // ERROR_PATH_NOT_FOUND both equal no_such_file_or_directory.
    std::error_condition default_error_condition(int value) const noexcept override {
        for (const Equivalent& equivalent : EQUIVALENTS) {
            if (static_cast<int>(equivalent.code) == value) return std::make_error_condition(equivalent.condition);
        }
        // A number without a row keeps this category, so it equals no std::errc value, even one
        // with the same number.
        return {value, *this};
    }
};

}  // namespace

// The standard library compares categories by address, so every code has to refer to this one
// object. It is built on first use, which is thread-safe.
const std::error_category& system_error_category() {
    static const WindowsCategory category;
    return category;
}

// Codes above the int range turn negative: 0x80070005 is held as -2147024891, and message() casts
// it back to the same DWORD.
std::error_code error_from(unsigned long code) {
    return {static_cast<int>(code), system_error_category()};
}

// Call it straight after the failure, since another system call on this thread may replace the
// number.
std::error_code last_error() { return error_from(GetLastError()); }

}  // namespace platform::windows
