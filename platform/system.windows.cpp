#include "platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/ansi_colour.hpp"
#include "platform/error.windows.hpp"
#include "platform/handle.windows.hpp"
#include "platform/holds_nul.hpp"
#include "platform/thread_start.hpp"
#include "platform/utf16.windows.hpp"
#include "platform/windows_h.hpp"

// After <windows.h>, which these rely on.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sddl.h>
#include <shellapi.h>

namespace platform {

namespace {

using detail::holds_nul;
using windows::error_from;
using windows::last_error;
using windows::EnvironmentBlock;
using windows::LocalMemory;
using windows::UniqueHandle;

// Windows keeps per-drive directories in names such as "=C:", so only an '=' after the
// first character would split the entry in the wrong place.
bool valid_env_name(std::string_view name) {
    return !name.empty() && name.find('=', 1) == std::string_view::npos && !holds_nul(name);
}

std::error_code write_all(DWORD which, std::string_view bytes) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    if (handle == nullptr) return error_from(ERROR_INVALID_HANDLE);
    while (!bytes.empty()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return last_error();
        if (written == 0) return error_from(ERROR_WRITE_FAULT);  // would loop for ever
        bytes.remove_prefix(written);
    }
    return {};
}

// The current user's SID in text form, for an access list that names only that user.
std::optional<std::wstring> current_user_sid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
    const UniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    // operator new aligns for any fundamental type, which TOKEN_USER needs.
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) return std::nullopt;
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.get())->User.Sid, &text))
        return std::nullopt;
    const LocalMemory<wchar_t> owned(text);
    return std::wstring(owned.get());
}

// A descriptor whose protected access list grants the current user alone, inherited by
// everything made inside.
using SecurityDescriptor = LocalMemory<void>;

SecurityDescriptor owner_only_descriptor() {
    const std::optional<std::wstring> sid = current_user_sid();
    if (!sid) return nullptr;
    const std::wstring text = L"D:P(A;OICI;FA;;;" + *sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return nullptr;
    return SecurityDescriptor(descriptor);
}

unsigned __stdcall thread_main(void* start) noexcept {
    detail::run_thread(start);
    return 0;
}

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Looked up at run time: older systems and some compatibility layers lack it.
SetThreadDescriptionFunction set_thread_description() {
    static const SetThreadDescriptionFunction function = [] {
        const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        if (kernel == nullptr) return SetThreadDescriptionFunction{};
        // Through the generic function pointer type, which any function pointer converts to.
        return reinterpret_cast<SetThreadDescriptionFunction>(
            reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
    }();
    return function;
}

bool stdout_console_mode(DWORD& mode) {
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// The attributes the console had before our first colour change, to go back to on reset.
std::mutex COLOUR_MUTEX;
std::optional<WORD> ORIGINAL_ATTRIBUTES;

constexpr WORD FOREGROUND_BITS = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE | FOREGROUND_INTENSITY;

}  // namespace

void prepare_process() {
    // A function-local static runs once even when several threads race here.
    [[maybe_unused]] static const bool prepared = [] {
        DWORD mode = 0;
        if (stdout_console_mode(mode)) SetConsoleOutputCP(CP_UTF8);
        use_binary_stdio();
        return true;
    }();
}

void use_binary_stdio() {
    // A stream without a handle (a program started with none) has a negative number: left
    // alone.
    for (FILE* stream : {stdin, stdout, stderr}) {
        if (const int fd = _fileno(stream); fd >= 0) _setmode(fd, _O_BINARY);
    }
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    // argv went through the ANSI code page, which loses every character outside it.
    int count = 0;
    const LocalMemory<wchar_t*> wide(CommandLineToArgvW(GetCommandLineW(), &count));
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) args.push_back(utf16::to_utf8(wide.get()[i]));
    return args;
}

std::optional<std::string> get_env(std::string_view name) {
    if (!valid_env_name(name)) return std::nullopt;
    const std::wstring wide_name = utf16::from_utf8(name);
    std::wstring value(128, L'\0');
    for (;;) {
        // A set but empty variable also returns 0; only the error tells them apart.
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() != ERROR_SUCCESS) return std::nullopt;
            return std::string();
        }
        if (length < value.size()) {
            value.resize(length);
            return utf16::to_utf8(value);
        }
        value.resize(length);  // the size needed, terminator included
    }
}

std::error_code set_env(std::string_view name, std::string_view value) {
    if (!valid_env_name(name) || holds_nul(value)) return std::make_error_code(std::errc::invalid_argument);
    if (!SetEnvironmentVariableW(utf16::from_utf8(name).c_str(), utf16::from_utf8(value).c_str()))
        return last_error();
    return {};
}

std::error_code remove_env(std::string_view name) {
    if (!valid_env_name(name)) return std::make_error_code(std::errc::invalid_argument);
    if (!SetEnvironmentVariableW(utf16::from_utf8(name).c_str(), nullptr) &&
        GetLastError() != ERROR_ENVVAR_NOT_FOUND)
        return last_error();
    return {};
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> result;
    const EnvironmentBlock block(GetEnvironmentStringsW());
    if (block == nullptr) return result;
    for (const wchar_t* entry = block.get(); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        const std::size_t eq = text.find(L'=', 1);
        if (eq == std::wstring_view::npos) {
            result.emplace_back(utf16::to_utf8(text), std::string());
        } else {
            result.emplace_back(utf16::to_utf8(text.substr(0, eq)), utf16::to_utf8(text.substr(eq + 1)));
        }
    }
    return result;
}

bool env_names_equal(std::string_view a, std::string_view b) {
    const std::wstring wide_a = utf16::from_utf8(a);
    const std::wstring wide_b = utf16::from_utf8(b);
    return CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                                static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

std::string_view executable_suffix() { return ".exe"; }

std::filesystem::path current_executable(std::error_code& ec) {
    ec.clear();
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            ec = last_error();
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);  // cut short: try again with more room
    }
}

std::filesystem::path temp_directory() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        const DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0) return std::filesystem::path(L".");
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(length);
    }
    // The separator at the end goes, except where it is the root itself ("C:\").
    while (buffer.size() > 1 && (buffer.back() == L'\\' || buffer.back() == L'/') &&
           !(buffer.size() == 3 && buffer[1] == L':'))
        buffer.pop_back();
    return std::filesystem::path(buffer);
}

std::error_code create_private_directory(const std::filesystem::path& path) {
    // Without a descriptor the directory still gets made, with the default access.
    const SecurityDescriptor descriptor = owner_only_descriptor();
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    if (!CreateDirectoryW(path.c_str(), descriptor ? &attributes : nullptr)) return last_error();
    return {};
}

struct Thread::Impl {
    UniqueHandle handle;
};

void Thread::ImplDeleter::operator()(Impl* impl) const noexcept { delete impl; }

std::error_code Thread::start_native(std::unique_ptr<Impl, ImplDeleter>& out, std::size_t stack_size, void* start) {
    const std::size_t wanted = stack_size == 0 ? 0 : std::max(stack_size, Thread::MINIMUM_STACK_SIZE);
    const auto size = static_cast<unsigned>(std::min<std::size_t>(wanted, UINT_MAX));
    // Zero keeps the executable's default; otherwise the size is what the stack may grow to.
    errno = 0;
    const std::uintptr_t handle = _beginthreadex(nullptr, size, thread_main, start,
                                                 size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
    if (handle == 0) {
        const int error = errno;
        if (error == 0) return last_error();
        return {error, std::generic_category()};
    }
    out.reset(new Impl{UniqueHandle(reinterpret_cast<HANDLE>(handle))});
    return {};
}

void Thread::join_native() {
    if (WaitForSingleObject(impl_->handle.get(), INFINITE) != WAIT_OBJECT_0) std::terminate();
}

void Thread::detach_native() {}  // closing the handle leaves the thread running

std::uint64_t current_thread_id() { return GetCurrentThreadId(); }

void set_current_thread_name(std::string_view name) {
    const SetThreadDescriptionFunction describe_thread = set_thread_description();
    if (describe_thread == nullptr) return;  // the name is a debugging aid only
    const std::wstring wide = utf16::from_utf8(name.substr(0, name.find('\0')));
    describe_thread(GetCurrentThread(), wide.c_str());
}

unsigned logical_processors() { return GetActiveProcessorCount(ALL_PROCESSOR_GROUPS); }

std::error_code write_stdout(std::string_view bytes) { return write_all(STD_OUTPUT_HANDLE, bytes); }

std::error_code write_stderr(std::string_view bytes) { return write_all(STD_ERROR_HANDLE, bytes); }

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
    if (!ORIGINAL_ATTRIBUTES) ORIGINAL_ATTRIBUTES = info.wAttributes;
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
