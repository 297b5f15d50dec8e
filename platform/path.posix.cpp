#include "platform/path.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// A POSIX path is bytes, and so is its text here: a name that is not UTF-8 (a Latin-1 folder)
// goes both ways unchanged, never through a conversion that could refuse or alter it.
std::string utf8_of(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

}  // namespace platform
