// What the tree walks of copy_tree and remove_tree share on Windows; for platform's own files only.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/handle.windows.hpp"
#include "platform/windows_h.hpp"

namespace platform::detail {

class TreeHandle;

}  // namespace platform::detail

namespace platform::windows {

// The system's handle a walk's handle holds.
HANDLE handle_of(const detail::TreeHandle& handle);

// The path in the form without the length limit of ordinary paths ("\\?\C:\..." or
// "\\?\UNC\server\share\..."), in which names are taken as they are.
std::error_code long_form(const std::filesystem::path& path, std::wstring& out);

// Opens (or makes) the entry `name` of the directory open as `parent`, a reparse point as
// itself. Only the one name is resolved, below a directory held open.
std::error_code open_relative(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG sharing,
                              ULONG disposition, ULONG options, ULONG attributes, UniqueHandle& out);

}  // namespace platform::windows
