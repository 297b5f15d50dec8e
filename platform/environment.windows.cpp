#include "platform/environment.hpp"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/environment.windows.hpp"
#include "platform/environment_entries.hpp"
#include "platform/error.windows.hpp"
#include "platform/handle.windows.hpp"
#include "platform/holds_nul.hpp"
#include "platform/terminal.hpp"
#include "platform/utf16.windows.hpp"
#include "platform/windows_h.hpp"

// After <windows.h>, which these rely on.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

namespace platform {

namespace {

using detail::holds_nul;
using detail::valid_env_name;
using windows::EnvironmentBlock;
using windows::last_error;
using windows::LocalMemory;

}  // namespace

void prepare_process() {
    // A function-local static runs once even when several threads race here.
    [[maybe_unused]] static const bool prepared = [] {
        if (stdout_is_terminal()) SetConsoleOutputCP(CP_UTF8);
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

std::optional<std::string> get_env(std::string_view name) {
    if (!valid_env_name(name)) return std::nullopt;
    const std::wstring wide_name = utf16::from_utf8(name);
    std::wstring value(128, L'\0');
    for (;;) {
        // A set but empty variable also returns 0; only the error tells them apart.
        SetLastError(ERROR_SUCCESS);
        const DWORD length =
            GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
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

// Windows keeps per-drive directories in names such as "=C:", so only an '=' after the
// first character would split the entry in the wrong place.
bool detail::valid_env_name(std::string_view name) {
    return !name.empty() && name.find('=', 1) == std::string_view::npos && !holds_nul(name);
}

// A name such as "=C:" starts with the separator.
std::size_t detail::env_name_length(std::string_view entry) { return entry.find('=', 1); }

std::error_code detail::environment_entries(std::vector<std::string>& entries) {
    const EnvironmentBlock block(GetEnvironmentStringsW());
    if (block == nullptr) return last_error();
    for (const wchar_t* entry = block.get(); *entry != L'\0'; entry += std::wcslen(entry) + 1)
        entries.push_back(utf16::to_utf8(entry));
    return {};
}

bool env_names_equal(std::string_view a, std::string_view b) {
    const std::wstring wide_a = utf16::from_utf8(a);
    const std::wstring wide_b = utf16::from_utf8(b);
    return CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                                static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

namespace {

// The name of an environment entry; names such as "=C:" start with the separator.
std::wstring_view entry_name(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

int compare_names(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE);
}

}  // namespace

std::error_code windows::environment_block(const std::vector<EnvChange>& changes, std::wstring& block) {
    std::vector<std::string> merged;
    if (auto ec = detail::child_environment(changes, merged)) return ec;
    std::vector<std::wstring> entries;
    entries.reserve(merged.size());
    for (const std::string& entry : merged) entries.push_back(utf16::from_utf8(entry));
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return compare_names(entry_name(a), entry_name(b)) == CSTR_LESS_THAN;
    });

    block.clear();
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    // The block ends with an empty entry; an empty block still needs two terminators.
    if (entries.empty()) block += L'\0';
    block += L'\0';
    return {};
}

}  // namespace platform
