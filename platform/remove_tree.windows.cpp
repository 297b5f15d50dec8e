// The removal's Windows steps: each entry opened relative to the handle of its directory, as
// itself when it is a link or junction, and marked to go when that handle closes. A volume
// mounted in a folder is a reparse point, removed as a link is, never entered.
#include <string>

#include "platform/error.windows.hpp"
#include "platform/handle.windows.hpp"
#include "platform/tree_entry.hpp"
#include "platform/tree_entry.windows.hpp"
#include "platform/windows_h.hpp"

// After <windows.h>, which it relies on.
#include <winternl.h>

namespace platform::detail {
namespace {

using windows::handle_of;
using windows::last_error;
using windows::UniqueHandle;

constexpr ACCESS_MASK ENTRY_ACCESS = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
// Without FILE_SHARE_DELETE no one can rename the entry, nor swap it for a link, meanwhile.
constexpr ULONG SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The attributes a program may set; the others describe the entry and cannot be given.
constexpr DWORD SETTABLE_ATTRIBUTES = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_TEMPORARY;

// Marks the open entry to go when its handle closes. A read-only entry refuses, so that
// attribute goes first.
std::error_code delete_on_close(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return last_error();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic{};  // times left at zero stay as they are
        basic.FileAttributes = info.dwFileAttributes & SETTABLE_ATTRIBUTES;
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        // A refusal shows as the deletion's own error.
        SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
        return last_error();
    return {};
}

// Deletes the open entry and closes it: it goes with its handle.
std::error_code delete_and_close(TreeHandle& entry) {
    const std::error_code error = delete_on_close(handle_of(entry));
    entry.reset();
    return error;
}

}  // namespace

std::error_code remove_tree_entry(const TreeHandle& parent, const EntryName& name) {
    UniqueHandle entry;
    if (const std::error_code error =
            windows::open_relative(handle_of(parent), name, ENTRY_ACCESS, SHARING, FILE_OPEN, 0, 0, entry))
        return error;
    return delete_on_close(entry.get());
}

std::error_code remove_tree_directory(const TreeHandle& parent, const EntryName& name,
                                      TreeHandle& directory) {
    if (directory.is_open()) return delete_and_close(directory);
    // Let go of on the way back up: opened again as itself, a link in its place included.
    UniqueHandle again;
    if (const std::error_code error = windows::open_relative(
            handle_of(parent), name, ENTRY_ACCESS | FILE_LIST_DIRECTORY, SHARING, FILE_OPEN, 0, 0, again))
        return error;
    return delete_on_close(again.get());
}

std::error_code remove_tree_path(const std::filesystem::path& path) {
    std::wstring full;
    if (const std::error_code error = windows::long_form(path, full)) return error;
    const UniqueHandle entry(CreateFileW(full.c_str(), ENTRY_ACCESS, SHARING, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!entry.is_open()) return last_error();
    return delete_on_close(entry.get());
}

std::error_code remove_tree_top(const std::filesystem::path&, TreeHandle& directory) {
    return delete_and_close(directory);
}

}  // namespace platform::detail
