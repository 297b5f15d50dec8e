#include "platform/path.hpp"

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/utf16.windows.hpp"

namespace platform {

// Through the same conversion as the environment and the command line: a name holding an
// unpaired surrogate keeps it in its three-byte form, so the path a variable names is the
// path used. The library's own conversion refuses such a name.
std::string utf8_of(const std::filesystem::path& path) { return utf16::to_utf8(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(utf16::from_utf8(text));
}

}  // namespace platform
