// Removing a directory tree of any depth: a loop over an explicit list of levels, never
// recursion, so neither the stack nor the number of open handles grows with the depth.
// Entries are opened relative to the handle of their directory, so no path longer than
// one name is ever resolved and a directory held open cannot be swapped for a link.
#include "platform/files.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.windows.hpp"
#include "platform/handle.windows.hpp"
#include "platform/tree_entry.hpp"
#include "platform/tree_entry.windows.hpp"
#include "platform/windows_h.hpp"

// After <windows.h>, which it relies on.
#include <winternl.h>

namespace platform {
namespace {

using detail::keep_first_error;
using detail::keeps_open;
using detail::TIER_BASE;
using detail::TIERS;

using windows::error_from;
using windows::last_error;
using windows::long_form;
using windows::UniqueHandle;

// Room for one batch of a directory's entries; one entry with the longest name takes 614.
constexpr DWORD BATCH_BYTES = 8 * 1024;
constexpr std::size_t NO_BATCH = SIZE_MAX;

// A directory is opened to be listed and, once empty, deleted through the same handle.
// Sharing without FILE_SHARE_DELETE keeps anyone from renaming it, or from swapping it for
// a link, while the handle is open.
constexpr ACCESS_MASK DIRECTORY_ACCESS =
    DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK ENTRY_ACCESS = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The attributes a program may set; the others describe the entry and cannot be given.
constexpr DWORD SETTABLE_ATTRIBUTES = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_TEMPORARY;

bool is_gone(const std::error_code& error) {
    return error == error_from(ERROR_FILE_NOT_FOUND) || error == error_from(ERROR_PATH_NOT_FOUND);
}

// A directory to enter; a link to one, junctions included, is not.
bool is_directory(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

struct Identity {
    DWORD volume = 0;
    std::uint64_t index = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

// An opened entry: what it is (a link as itself) and which one it is.
struct Opened {
    UniqueHandle handle;
    DWORD attributes = 0;
    Identity identity;
};

std::error_code describe_opened(HANDLE handle, Opened& out) {
    out.handle = UniqueHandle(handle);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return last_error();
    out.attributes = info.dwFileAttributes;
    out.identity = {info.dwVolumeSerialNumber,
                    (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    return {};
}

// Opens the entry at the path, a link as itself.
std::error_code open_path(const std::wstring& path, Opened& out) {
    const HANDLE handle = CreateFileW(path.c_str(), DIRECTORY_ACCESS, SHARING, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    return describe_opened(handle, out);
}

// Opens the entry `name` of the directory open as `parent`, a link as itself.
std::error_code open_below(HANDLE parent, std::wstring_view name, ACCESS_MASK access, Opened& out) {
    UniqueHandle handle;
    if (const std::error_code error =
            windows::open_relative(parent, std::wstring(name), access, SHARING, FILE_OPEN, 0, 0, handle))
        return error;
    return describe_opened(handle.release(), out);
}

// Marks the open entry to go when its handle closes. A read-only entry refuses, so that
// attribute goes first.
std::error_code delete_on_close(HANDLE handle, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic{};  // times left at zero stay as they are
        basic.FileAttributes = attributes & SETTABLE_ATTRIBUTES;
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        // A refusal shows as the deletion's own error.
        SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
        return last_error();
    return {};
}

// One directory on the way down from the top of the tree.
struct Level {
    std::wstring name;  // its name in the level above; empty for the top
    Identity identity;
    DWORD attributes = 0;
    UniqueHandle handle;                     // open for the levels keeps_open names
    std::unique_ptr<unsigned char[]> batch;  // entries read and not yet taken, while open
    std::size_t next = NO_BATCH;             // where the next entry starts in the batch
    // Subdirectories that stay behind, so that a fresh listing does not enter them again.
    std::unique_ptr<std::set<std::wstring, std::less<>>> stuck;

    void open(UniqueHandle opened) {
        handle = std::move(opened);
        // operator new aligns for any fundamental type, which the entries need.
        batch.reset(new unsigned char[BATCH_BYTES]);
        next = NO_BATCH;
    }
    void close() {
        handle.reset();
        batch.reset();
    }
    bool is_stuck(std::wstring_view entry) const { return stuck && stuck->contains(entry); }
    void mark_stuck(std::wstring entry) {
        if (!stuck) stuck = std::make_unique<std::set<std::wstring, std::less<>>>();
        stuck->insert(std::move(entry));
    }
};

// Takes the next entry of the level's listing; false at its end.
bool next_entry(Level& level, std::wstring_view& name, DWORD& attributes, std::error_code& first) {
    if (level.next == NO_BATCH) {
        if (!GetFileInformationByHandleEx(level.handle.get(), FileIdBothDirectoryInfo, level.batch.get(),
                                          BATCH_BYTES)) {
            if (GetLastError() != ERROR_NO_MORE_FILES) keep_first_error(first, last_error());
            return false;
        }
        level.next = 0;
    }
    const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(level.batch.get() + level.next);
    level.next = entry->NextEntryOffset == 0 ? NO_BATCH : level.next + entry->NextEntryOffset;
    name = std::wstring_view(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
    attributes = entry->FileAttributes;
    return true;
}

// Removes a tree level by level. Per level it keeps a name, an identity and attributes;
// only the levels keeps_open names hold a handle.
class TreeRemover {
public:
    explicit TreeRemover(std::error_code& first) : first_(first) {}

    // Empties and deletes the directory open as `top`.
    void run(Opened top) {
        push(L"", std::move(top));
        for (;;) {
            Level& level = levels_.back();
            std::wstring_view name;
            DWORD attributes = 0;
            if (!next_entry(level, name, attributes, first_)) {
                if (!leave()) return;
                continue;
            }
            if (name == L"." || name == L".." || level.is_stuck(name)) continue;
            remove_entry(name, is_directory(attributes));
        }
    }

private:
    // Removes the entry, or goes down into it when it is a directory.
    void remove_entry(std::wstring_view name, bool listed_as_directory) {
        Level& level = levels_.back();
        Opened entry;
        if (const std::error_code error = open_below(
                level.handle.get(), name, listed_as_directory ? DIRECTORY_ACCESS : ENTRY_ACCESS, entry)) {
            if (is_gone(error)) return;
            keep_first_error(first_, error);
            if (listed_as_directory) level.mark_stuck(std::wstring(name));
            return;
        }
        if (listed_as_directory && is_directory(entry.attributes)) {
            push(std::wstring(name), std::move(entry));
            return;
        }
        // A file, a link of either kind, or what took a directory's place since the
        // listing: deleted as it is, never entered.
        if (const std::error_code error = delete_on_close(entry.handle.get(), entry.attributes)) {
            keep_first_error(first_, error);
            if (is_directory(entry.attributes)) level.mark_stuck(std::wstring(name));
        }
    }

    void push(std::wstring name, Opened opened) {
        Level level;
        level.name = std::move(name);
        level.identity = opened.identity;
        level.attributes = opened.attributes;
        level.open(std::move(opened.handle));
        levels_.push_back(std::move(level));
        // One level deeper, each tier lets go of at most one level.
        const std::size_t depth = levels_.size() - 1;
        std::size_t span = TIER_BASE;
        for (int tier = 0; tier < TIERS && span < depth; ++tier, span *= TIER_BASE) {
            if (!keeps_open(depth - span, depth)) levels_[depth - span].close();
        }
    }

    // The deepest level is as empty as it gets: deletes it and goes back up, opening the
    // level above again when it was closed. False once the top itself is done.
    bool leave() {
        Level& done = levels_.back();
        const std::error_code error = delete_on_close(done.handle.get(), done.attributes);
        keep_first_error(first_, error);
        std::wstring name = std::move(done.name);
        levels_.pop_back();  // the handle closes, and the directory goes with it
        if (levels_.empty()) return false;
        if (error) levels_.back().mark_stuck(std::move(name));
        if (!levels_.back().handle.is_open()) reopen();
        return true;
    }

    // Opens the deepest level again, name by name from the nearest open level above it,
    // checking that each is still the directory the walk came down through, and keeping
    // open what keeps_open names. Where that fails, the levels from there down are given
    // up and the walk goes on from the last level reached, with a fresh listing of it.
    void reopen() {
        const std::size_t depth = levels_.size() - 1;
        std::size_t level = depth;
        while (!levels_[level - 1].handle.is_open()) --level;  // the top is always open
        UniqueHandle passing;                                  // a level on the way that does not stay open
        for (; level <= depth; ++level) {
            const HANDLE parent =
                levels_[level - 1].handle.is_open() ? levels_[level - 1].handle.get() : passing.get();
            Opened again;
            const std::error_code error = open_below(parent, levels_[level].name, DIRECTORY_ACCESS, again);
            if (error || again.identity != levels_[level].identity || !is_directory(again.attributes)) {
                if (error && !is_gone(error)) keep_first_error(first_, error);
                break;
            }
            if (level == depth || keeps_open(level, depth)) {
                levels_[level].open(std::move(again.handle));
            } else {
                passing = std::move(again.handle);
            }
        }
        if (level > depth) return;
        levels_.resize(level);
        if (!levels_.back().handle.is_open()) levels_.back().open(std::move(passing));
    }

    std::vector<Level> levels_;
    std::error_code& first_;
};

}  // namespace

// A volume mounted in a folder is a reparse point, removed as a link is, so only the top
// needs looking at.
std::error_code detail::remove_tree_at(const std::filesystem::path& path, const TreeIdentity* expected,
                                       std::optional<LeftWhole>& left) {
    std::wstring full;
    if (const std::error_code error = long_form(path, full)) return error;
    Opened top;
    if (const std::error_code error = open_path(full, top)) {
        if (is_gone(error)) return {};
        return error;
    }
    // A file or a link: deleted as it is.
    if (!is_directory(top.attributes)) return delete_on_close(top.handle.get(), top.attributes);
    if (expected && (top.identity.volume != expected->device || top.identity.index != expected->object)) {
        left = LeftWhole{path, LeftWholeWhy::replaced};
        return std::make_error_code(std::errc::device_or_resource_busy);
    }
    std::error_code first;
    try {
        TreeRemover(first).run(std::move(top));
    } catch (const std::bad_alloc&) {
        // Only the list of levels grows with the tree; without room for it the rest stays.
        keep_first_error(first, std::make_error_code(std::errc::not_enough_memory));
    }
    return first;
}

}  // namespace platform
