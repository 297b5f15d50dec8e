#include "platform/path.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The library converts between UTF-8 and the native form of each OS, so both directions
// read the same everywhere.
std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace platform
