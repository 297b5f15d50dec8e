#include "platform/tree_entry.hpp"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.windows.hpp"
#include "platform/handle.windows.hpp"
#include "platform/windows_h.hpp"

// After <windows.h>, which it relies on.
#include <winioctl.h>

namespace platform::detail {
namespace {

using windows::error_from;
using windows::last_error;

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
constexpr DWORD SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE = 0x2;
#endif

// The head of the system's reparse data for symbolic links and junctions; the names follow
// in one UTF-16 buffer (after a flags field, for symbolic links only).
struct ReparseHead {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    USHORT substitute_offset;
    USHORT substitute_length;
    USHORT print_offset;
    USHORT print_length;
};

// The target a link names, as it names it: the name meant for people when there is one,
// else the system's own without its "\??\" prefix.
std::error_code link_target(const std::filesystem::path& link, std::wstring& target) {
    const windows::UniqueHandle handle(CreateFileW(link.c_str(), FILE_READ_ATTRIBUTES,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                   OPEN_EXISTING,
                                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) return last_error();
    std::vector<std::byte> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD returned = 0;
    if (!DeviceIoControl(handle.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                         static_cast<DWORD>(data.size()), &returned, nullptr)) {
        return last_error();
    }
    ReparseHead head;
    if (returned < sizeof head) return error_from(ERROR_INVALID_DATA);
    std::memcpy(&head, data.data(), sizeof head);
    std::size_t names = sizeof head;
    if (head.tag == IO_REPARSE_TAG_SYMLINK) {
        names += sizeof(ULONG);
    } else if (head.tag != IO_REPARSE_TAG_MOUNT_POINT) {
        return error_from(ERROR_NOT_SUPPORTED);  // some other kind of reparse point: not a link
    }
    const bool printable = head.print_length != 0;
    const std::size_t offset = names + (printable ? head.print_offset : head.substitute_offset);
    const std::size_t length = printable ? head.print_length : head.substitute_length;
    if (offset + length > returned) return error_from(ERROR_INVALID_DATA);
    target.assign(length / sizeof(wchar_t), L'\0');
    std::memcpy(target.data(), data.data() + offset, length);
    if (!printable && target.starts_with(L"\\??\\")) target.erase(0, 4);
    return {};
}

}  // namespace

std::error_code entry_kind(const std::filesystem::path& path, EntryKind& kind) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    // A junction is marked a directory too; the reparse mark says it is a link.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        kind = EntryKind::link;
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        kind = EntryKind::directory;
    } else {
        kind = EntryKind::regular;
    }
    return {};
}

std::error_code copy_link(const std::filesystem::path& from, const std::filesystem::path& to) {
    const DWORD attributes = GetFileAttributesW(from.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    std::wstring target;
    if (const std::error_code error = link_target(from, target)) return error;
    // A junction comes back as a directory's symbolic link to the same place: making a
    // junction needs rights a test run seldom has.
    const DWORD flags = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    if (CreateSymbolicLinkW(to.c_str(), target.c_str(), flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        return {};
    }
    // Systems from before that flag refuse it as a bad parameter.
    if (GetLastError() == ERROR_INVALID_PARAMETER && CreateSymbolicLinkW(to.c_str(), target.c_str(), flags)) {
        return {};
    }
    return last_error();
}

}  // namespace platform::detail
