// The entries of a walked tree, each opened relative to the handle of its directory, as
// itself when it is a link or junction (a reparse point), and checked to be what the walk
// takes it for: a directory to enter is a directory and no reparse point, a file to read a
// plain file.
#include "platform/tree_entry.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.windows.hpp"
#include "platform/handle.windows.hpp"
#include "platform/tree_entry.windows.hpp"
#include "platform/windows_h.hpp"

// After <windows.h>, which they rely on.
#include <winioctl.h>
#include <winternl.h>

namespace platform::detail {
namespace {

using windows::error_from;
using windows::handle_of;
using windows::last_error;
using windows::UniqueHandle;

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
constexpr DWORD SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE = 0x2;
#endif

// Room for one batch of a directory's entries; one entry with the longest name takes 614.
constexpr DWORD LISTING_BYTES = 8 * 1024;
// Enough for most files in one read, and little enough to ask of the heap per file.
constexpr DWORD COPY_CHUNK = 64 * 1024;

constexpr ACCESS_MASK SOURCE_DIRECTORY_ACCESS =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK TARGET_DIRECTORY_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE |
                                                FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// A directory to be removed is listed, and once empty deleted through the same handle.
constexpr ACCESS_MASK REMOVAL_DIRECTORY_ACCESS =
    DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
// Without FILE_SHARE_DELETE no one can rename a directory the walk holds, nor swap it for a
// link, until the walk lets go of it.
constexpr ULONG DIRECTORY_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;
// A file is held only while it is read; the walk never stands in the way of its removal.
constexpr ULONG FILE_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The attributes a copy takes from its original; the others describe the entry itself.
constexpr DWORD COPIED_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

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

TreeHandle tree_handle(UniqueHandle handle) {
    return TreeHandle(reinterpret_cast<std::intptr_t>(handle.release()));
}

// What an entry that is no longer the one its directory's listing showed fails with: that
// one is gone from its name.
std::error_code replaced() { return error_from(ERROR_FILE_NOT_FOUND); }

// A directory to enter; a link to one, junctions included, is not.
bool is_directory(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// What an open entry is, as its handle tells.
struct Described {
    DWORD attributes = 0;
    EntryIdentity identity;
    std::uint64_t bytes = 0;
    std::uint64_t names = 0;
};

std::error_code describe(HANDLE handle, Described& out) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return last_error();
    out.attributes = info.dwFileAttributes;
    out.identity = {info.dwVolumeSerialNumber,
                    (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    out.bytes = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    out.names = info.nNumberOfLinks;
    return {};
}

// The entry as the OS-neutral files see it. A volume mounted on a folder is a reparse point,
// so it shows as a link; the volume stands for the mount.
std::error_code state_of(HANDLE handle, EntryState& state) {
    Described described;
    if (const std::error_code error = describe(handle, described)) return error;
    const DWORD attributes = described.attributes;
    state.kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::link
                 : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? EntryKind::directory
                                                             : EntryKind::regular;
    state.identity = described.identity;
    state.names = described.names;
    return {};
}

// Takes the open entry as the directory to walk, when it is one and the one expected.
std::error_code take_directory(UniqueHandle opened, const std::optional<EntryIdentity>& expected,
                               TreeHandle& directory, EntryIdentity& identity) {
    Described described;
    if (const std::error_code error = describe(opened.get(), described)) return error;
    if (!is_directory(described.attributes)) return error_from(ERROR_DIRECTORY);
    if (expected && *expected != described.identity) return replaced();
    identity = described.identity;
    directory = tree_handle(std::move(opened));
    return {};
}

ACCESS_MASK directory_access(TreeSide side) {
    switch (side) {
    case TreeSide::source: return SOURCE_DIRECTORY_ACCESS;
    case TreeSide::target: return TARGET_DIRECTORY_ACCESS;
    case TreeSide::removal: break;
    }
    return REMOVAL_DIRECTORY_ACCESS;
}

// The target a link names, as it names it: the name meant for people when there is one,
// else the system's own without its "\??\" prefix.
std::error_code link_target(HANDLE link, std::wstring& target) {
    std::vector<std::byte> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD returned = 0;
    if (!DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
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

// The whole path of the entry `name` in the directory open as `directory`, wherever that
// directory is now: making a link takes a path, not a directory's handle.
std::error_code path_below(HANDLE directory, const EntryName& name, std::wstring& path) {
    std::wstring where(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFinalPathNameByHandleW(directory, where.data(), static_cast<DWORD>(where.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return last_error();
        if (length < where.size()) {
            where.resize(length);
            break;
        }
        where.resize(length);  // the size needed, terminator included
    }
    if (!where.ends_with(L'\\')) where += L'\\';
    path = where + name;
    return {};
}

}  // namespace

void TreeHandle::reset() {
    // A failed close leaves nothing to retry: the handle value is spent either way.
    if (is_open()) CloseHandle(reinterpret_cast<HANDLE>(value_));
    value_ = NONE;
}

std::error_code open_tree_directory(const std::filesystem::path& path, TreeSide side, TreeHandle& directory,
                                    EntryIdentity& identity) {
    std::wstring full;
    if (const std::error_code error = windows::long_form(path, full)) return error;
    UniqueHandle opened(CreateFileW(full.c_str(), directory_access(side), DIRECTORY_SHARING, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr));
    if (!opened.is_open()) return last_error();
    return take_directory(std::move(opened), std::nullopt, directory, identity);
}

std::error_code open_tree_directory(const TreeHandle& parent, const EntryName& name, TreeSide side,
                                    const std::optional<EntryIdentity>& expected, TreeHandle& directory,
                                    EntryIdentity& identity) {
    UniqueHandle opened;
    if (const std::error_code error =
            windows::open_relative(handle_of(parent), name, directory_access(side), DIRECTORY_SHARING, FILE_OPEN,
                          FILE_DIRECTORY_FILE, 0, opened))
        return error;
    return take_directory(std::move(opened), expected, directory, identity);
}

// A volume mounted in a folder, like a junction, is a reparse point, which the walks list as
// a link and never enter: no directory they enter is on another mount.
bool is_mount_point(const EntryIdentity&, const TreeHandle&, const EntryName&, const EntryIdentity&) {
    return false;
}

bool is_mount_point_at(const EntryIdentity&, const std::filesystem::path&, const EntryIdentity&) {
    return false;
}

bool is_out_of_handles(const std::error_code& error) {
    return error == error_from(ERROR_TOO_MANY_OPEN_FILES);
}

bool is_gone(const std::error_code& error) {
    return error == error_from(ERROR_FILE_NOT_FOUND) || error == error_from(ERROR_PATH_NOT_FOUND);
}

// A directory opened as one that is a file, or a link or junction opened as itself.
bool is_not_a_directory(const std::error_code& error) { return error == error_from(ERROR_DIRECTORY); }

std::error_code list_tree_directory(const TreeHandle& directory, std::vector<ListedEntry>& entries) {
    // operator new aligns for any fundamental type, which the entries need.
    const std::unique_ptr<unsigned char[]> batch(new unsigned char[LISTING_BYTES]);
    for (;;) {
        if (!GetFileInformationByHandleEx(handle_of(directory), FileIdBothDirectoryInfo, batch.get(),
                                          LISTING_BYTES)) {
            if (GetLastError() == ERROR_NO_MORE_FILES) return {};
            return last_error();
        }
        for (std::size_t next = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(batch.get() + next);
            EntryName name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                // A junction is marked a directory too; the reparse mark says it is a link.
                const DWORD attributes = entry->FileAttributes;
                const EntryKind kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::link
                                       : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? EntryKind::directory
                                                                                   : EntryKind::regular;
                // The listing tells no volume, so which object an entry is comes from its open handle alone.
                entries.push_back({std::move(name), kind, std::nullopt});
            }
            if (entry->NextEntryOffset == 0) break;
            next += entry->NextEntryOffset;
        }
    }
}

std::error_code open_tree_file(const TreeHandle& parent, const ListedEntry& entry, TreeHandle& file,
                               std::uint64_t& bytes) {
    UniqueHandle opened;
    if (const std::error_code error =
            windows::open_relative(handle_of(parent), entry.name, FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                          FILE_SHARING, FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, 0, opened))
        return error;
    Described described;
    if (const std::error_code error = describe(opened.get(), described)) return error;
    // A link put in the file's place opens as the link, and is no file to read.
    if ((described.attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        (entry.identity && *entry.identity != described.identity)) {
        return replaced();
    }
    bytes = described.bytes;
    file = tree_handle(std::move(opened));
    return {};
}

std::error_code make_tree_directory(const std::filesystem::path& path) {
    std::wstring full;
    if (const std::error_code error = windows::long_form(path, full)) return error;
    if (!CreateDirectoryW(full.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return last_error();
    return {};
}

std::error_code make_tree_directory(const TreeHandle& parent, const EntryName& name) {
    UniqueHandle made;
    return windows::open_relative(handle_of(parent), name, FILE_LIST_DIRECTORY | SYNCHRONIZE, DIRECTORY_SHARING,
                         FILE_CREATE, FILE_DIRECTORY_FILE, 0, made);
}

std::error_code copy_tree_file(const TreeHandle& from, std::uint64_t bytes, const TreeHandle& parent,
                               const EntryName& name) {
    Described original;
    if (const std::error_code error = describe(handle_of(from), original)) return error;
    const DWORD attributes = original.attributes & COPIED_ATTRIBUTES;
    // Writable while it is written; read-only, when the original is, once it is whole.
    UniqueHandle out;
    if (const std::error_code error =
            windows::open_relative(handle_of(parent), name, FILE_GENERIC_WRITE, 0, FILE_CREATE,
                          FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY,
                          (attributes & ~FILE_ATTRIBUTE_READONLY) ? (attributes & ~FILE_ATTRIBUTE_READONLY)
                                                                  : FILE_ATTRIBUTE_NORMAL,
                          out))
        return error;
    std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, COPY_CHUNK)));
    while (bytes > 0) {
        DWORD read = 0;
        if (!ReadFile(handle_of(from), chunk.data(),
                      static_cast<DWORD>(std::min<std::uint64_t>(bytes, chunk.size())), &read, nullptr)) {
            return last_error();
        }
        if (read == 0) break;  // it has shrunk since it was measured
        for (DWORD written = 0; written < read;) {
            DWORD now = 0;
            if (!WriteFile(out.get(), chunk.data() + written, read - written, &now, nullptr))
                return last_error();
            written += now;
        }
        bytes -= read;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic{};  // times left at zero stay as they are
        basic.FileAttributes = attributes;
        if (!SetFileInformationByHandle(out.get(), FileBasicInfo, &basic, sizeof basic)) return last_error();
    }
    return {};
}

std::error_code read_tree_file(const TreeHandle& file, char* into, std::size_t size, std::size_t& got) {
    DWORD read = 0;
    if (!ReadFile(handle_of(file), into, static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD)), &read,
                  nullptr))
        return last_error();
    got = read;
    return {};
}

std::error_code look_at_tree_entry(const TreeHandle& parent, const EntryName& name, EntryState& state) {
    UniqueHandle opened;
    if (const std::error_code error =
            windows::open_relative(handle_of(parent), name, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARING,
                                   FILE_OPEN, 0, 0, opened))
        return error;
    return state_of(opened.get(), state);
}

std::error_code look_at_tree_path(const std::filesystem::path& path, bool follow_link, EntryState& state) {
    std::wstring full;
    if (const std::error_code error = windows::long_form(path, full)) return error;
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    UniqueHandle opened(CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARING, nullptr, OPEN_EXISTING,
                                    flags, nullptr));
    if (!opened.is_open()) return last_error();
    return state_of(opened.get(), state);
}

std::error_code look_at_tree_handle(const TreeHandle& handle, EntryState& state) {
    return state_of(handle_of(handle), state);
}

std::error_code create_tree_file(const TreeHandle& parent, const EntryName& name, TreeHandle& file) {
    UniqueHandle made;
    if (const std::error_code error = windows::open_relative(
            handle_of(parent), name, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARING, FILE_CREATE,
            FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL, made)) {
        if (error.value() == ERROR_ALREADY_EXISTS || error.value() == ERROR_FILE_EXISTS)
            return std::make_error_code(std::errc::file_exists);
        return error;
    }
    file = tree_handle(std::move(made));
    return {};
}

std::error_code open_tree_file_for_writing(const TreeHandle& parent, const EntryName& name,
                                           TreeHandle& file) {
    // A link opens as the link; what was opened is checked before a byte is written.
    UniqueHandle opened;
    if (const std::error_code error =
            windows::open_relative(handle_of(parent), name, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                   FILE_SHARING, FILE_OPEN, FILE_NON_DIRECTORY_FILE, 0, opened))
        return error;
    file = tree_handle(std::move(opened));
    return {};
}

std::error_code empty_tree_file(const TreeHandle& file) {
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end))
        return last_error();
    return {};
}

std::error_code write_tree_file(const TreeHandle& file, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD now = 0;
        if (!WriteFile(handle_of(file), bytes.data(),
                       static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD)), &now, nullptr))
            return last_error();
        // A full disk can show as nothing written, which would otherwise repeat for ever.
        if (now == 0) return error_from(ERROR_DISK_FULL);
        bytes.remove_prefix(now);
    }
    return {};
}

std::error_code close_tree_file(TreeHandle& file) {
    if (!CloseHandle(reinterpret_cast<HANDLE>(file.release()))) return last_error();
    return {};
}

std::error_code copy_tree_link(const TreeHandle& from, const ListedEntry& entry, const TreeHandle& to) {
    UniqueHandle link;
    if (const std::error_code error =
            windows::open_relative(handle_of(from), entry.name, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARING,
                          FILE_OPEN, 0, 0, link))
        return error;
    Described described;
    if (const std::error_code error = describe(link.get(), described)) return error;
    if ((described.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return replaced();
    std::wstring target;
    if (const std::error_code error = link_target(link.get(), target)) return error;
    std::wstring path;
    if (const std::error_code error = path_below(handle_of(to), entry.name, path)) return error;
    // A junction comes back as a directory's symbolic link to the same place: making a
    // junction needs rights a test run seldom has.
    const DWORD flags = (described.attributes & FILE_ATTRIBUTE_DIRECTORY) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    if (CreateSymbolicLinkW(path.c_str(), target.c_str(),
                            flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        return {};
    }
    // Systems from before that flag refuse it as a bad parameter.
    if (GetLastError() == ERROR_INVALID_PARAMETER &&
        CreateSymbolicLinkW(path.c_str(), target.c_str(), flags)) {
        return {};
    }
    return last_error();
}

}  // namespace platform::detail

namespace platform::windows {

HANDLE handle_of(const detail::TreeHandle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }

std::error_code long_form(const std::filesystem::path& path, std::wstring& out) {
    const std::wstring& given = path.native();
    if (given.starts_with(LR"(\\?\)")) {
        out = given;
        return {};
    }
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) return last_error();
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length);  // the size needed, terminator included
    }
    if (full.starts_with(LR"(\\.\)")) {
        out = std::move(full);
    } else if (full.starts_with(LR"(\\)")) {
        out = LR"(\\?\UNC\)" + full.substr(2);
    } else {
        out = LR"(\\?\)" + full;
    }
    return {};
}

// Opens (or makes) the entry `name` of the directory open as `parent`, a reparse point as
// itself. Only the one name is resolved, below a directory held open.
std::error_code open_relative(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG sharing,
                              ULONG disposition, ULONG options, ULONG attributes, UniqueHandle& out) {
    UNICODE_STRING object_name;
    object_name.Buffer = const_cast<wchar_t*>(name.data());
    object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    // Names come from the directory's own listing, so they are matched exactly.
    OBJECT_ATTRIBUTES object{};
    object.Length = sizeof object;
    object.RootDirectory = parent;
    object.ObjectName = &object_name;
    IO_STATUS_BLOCK status_block{};
    HANDLE handle = nullptr;
    const NTSTATUS status = NtCreateFile(
        &handle, access, &object, &status_block, nullptr, attributes, sharing, disposition,
        options | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
        nullptr, 0);
    if (!NT_SUCCESS(status)) return error_from(RtlNtStatusToDosError(status));
    out = UniqueHandle(handle);
    return {};
}

}  // namespace platform::windows
