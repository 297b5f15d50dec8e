// Paths as portable text: UTF-8 on every OS, and how this OS names its files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The path's text in UTF-8, on every OS: on POSIX its bytes as they are, whatever their
// encoding; on Windows a name that is not valid UTF-16 keeps each unpaired surrogate in its
// three-byte form, so path_from_utf8 gives the same path back.
std::string utf8_of(const std::filesystem::path& path);

// The path that UTF-8 text names, on every OS; on POSIX the bytes as given, on Windows the
// inverse of utf8_of.
std::filesystem::path path_from_utf8(std::string_view text);

// The character, with '/' turned into this OS's preferred separator; usable at compile time.
constexpr char native_separator(char c) {
    return c == '/' ? static_cast<char>(std::filesystem::path::preferred_separator) : c;
}

// The suffix of executable file names on this OS ("" or ".exe").
std::string_view executable_suffix();

}  // namespace platform
