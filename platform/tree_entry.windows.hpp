// What the tree walks of copy_tree and remove_tree share on Windows; for platform's own files only.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace platform::windows {

// The path in the form without the length limit of ordinary paths ("\\?\C:\..." or
// "\\?\UNC\server\share\..."), in which names are taken as they are.
std::error_code long_form(const std::filesystem::path& path, std::wstring& out);

}  // namespace platform::windows
