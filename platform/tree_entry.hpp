// The entries the tree walks open, list, read, make and remove; for platform's own files only.
// Each OS's file opens the entries of a tree relative to the directory holding them, so a
// walk that holds a directory open can never be led out of the tree by a link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.hpp"

namespace platform::detail {

// `other`: a kind the system has beyond those named.
enum class EntryKind { directory, regular, link, fifo, socket, character_device, block_device, other };

// Records only the first failure: a walk carries on, so one stuck entry does not leave the
// rest of the tree behind.
inline void keep_first_error(std::error_code& first, std::error_code error) {
    if (error && !first) first = error;
}

// Which levels of a walk keep their handle while it is at a given depth: the top, and for
// each tier t the levels at multiples of 16^t among the 16^(t+1) levels above the bottom. A
// closed level is opened again name by name from the nearest open level above it; the tiers
// keep that one close enough for a few opens per level on the way up, for any tree a path
// can name, while at most 64 levels besides the top hold a handle, at any depth.
constexpr std::size_t TIER_BASE = 16;
constexpr int TIERS = 4;

inline bool keeps_open(std::size_t level, std::size_t depth) {
    if (level == 0) return true;
    std::size_t step = 1;
    for (int tier = 0; tier < TIERS && step <= level; ++tier, step *= TIER_BASE) {
        if (level % step == 0 && depth - level < step * TIER_BASE) return true;
    }
    return false;
}

// A name in a directory, spelt as the system spells it.
using EntryName = std::filesystem::path::string_type;

// Which object an entry is: its device (volume), its number there and its mount.
using EntryIdentity = TreeIdentity;

// An open directory or file of a walked tree, closed when dropped.
class TreeHandle {
public:
    TreeHandle() = default;
    explicit TreeHandle(std::intptr_t value) : value_(value) {}
    TreeHandle(TreeHandle&& other) noexcept : value_(std::exchange(other.value_, NONE)) {}
    TreeHandle& operator=(TreeHandle&& other) noexcept {
        if (this != &other) {
            reset();
            value_ = std::exchange(other.value_, NONE);
        }
        return *this;
    }
    ~TreeHandle() { reset(); }

    std::intptr_t get() const { return value_; }
    bool is_open() const { return value_ != NONE; }
    // Hands the handle over; this one holds nothing afterwards.
    std::intptr_t release() { return std::exchange(value_, NONE); }
    void reset();

private:
    // Never a descriptor, nor a handle the system gives for an opened file.
    static constexpr std::intptr_t NONE = -1;
    std::intptr_t value_ = NONE;
};

// An entry as its directory's listing showed it. The identity is there where the listing
// tells it.
struct ListedEntry {
    EntryName name;
    EntryKind kind = EntryKind::other;
    std::optional<EntryIdentity> identity;
};

// A directory is opened to be read from (the tree walked), written into (its copy), or
// emptied and removed.
enum class TreeSide { source, target, removal };

// Opens the directory at `path`; fails, rather than follow it, when its last name is a link
// (or junction).
std::error_code open_tree_directory(const std::filesystem::path& path, TreeSide side, TreeHandle& directory,
                                    EntryIdentity& identity);

// Opens the directory `name` of `parent`. Fails when the entry is no directory, or a link
// (or junction), or not the directory `expected` names, where given.
std::error_code open_tree_directory(const TreeHandle& parent, const EntryName& name, TreeSide side,
                                    const std::optional<EntryIdentity>& expected, TreeHandle& directory,
                                    EntryIdentity& identity);

// Lists the directory's entries, without "." and "..", in the order the system gives them.
// An entry that cannot be looked at is left out; the first such failure is returned.
std::error_code list_tree_directory(const TreeHandle& directory, std::vector<ListedEntry>& entries);

// Tells whether the entry `name` of `parent` (`parent` itself, when name is empty), with the
// identity given, is a mount point in a tree whose top has the identity `top`: reached
// through another mount than the top, so that what it holds is not the tree's.
bool is_mount_point(const EntryIdentity& top, const TreeHandle& parent, const EntryName& name,
                    const EntryIdentity& entry);

// Tells whether an error is the system running out of handles, for the process or for all
// of them: a walk then lets go of levels it can open again, and tries once more.
bool is_out_of_handles(const std::error_code& error);

// Tells whether an error says the entry is gone from its name.
bool is_gone(const std::error_code& error);

// Tells whether an error from opening a directory says the entry is no directory (a file, or
// a link or junction, which is never followed).
bool is_not_a_directory(const std::error_code& error);

// Removes the entry `name` of `parent`, which is no directory, as itself: a link, not what it
// points at. Fails with std::errc::is_a_directory where the system tells that the entry is a
// directory now (POSIX).
std::error_code remove_tree_entry(const TreeHandle& parent, const EntryName& name);

// Removes the emptied directory `name` of `parent`, open (for removal) as `directory` where
// it is still held, which is closed.
std::error_code remove_tree_directory(const TreeHandle& parent, const EntryName& name, TreeHandle& directory);

// Removes what `path` names, which is no directory, as itself.
std::error_code remove_tree_path(const std::filesystem::path& path);

// Removes the emptied directory at `path`, open (for removal) as `directory`, which is closed.
std::error_code remove_tree_top(const std::filesystem::path& path, TreeHandle& directory);

// Opens the regular file `entry` of `parent` for reading and tells its size, as the open
// file has it. Never follows a link: fails when what the name leads to is no regular file,
// or not the file the listing showed, where it told which.
std::error_code open_tree_file(const TreeHandle& parent, const ListedEntry& entry, TreeHandle& file,
                               std::uint64_t& bytes);

// Reads at most `size` bytes of the open file into `into`, telling how many came in `got`
// (0 at its end).
std::error_code read_tree_file(const TreeHandle& file, char* into, std::size_t size, std::size_t& got);

// Makes the directory at `path`; one that is there already is no error.
std::error_code make_tree_directory(const std::filesystem::path& path);

// Makes the directory `name` in `parent`.
std::error_code make_tree_directory(const TreeHandle& parent, const EntryName& name);

// Makes `name` in `parent` a new file holding at most the first `bytes` bytes of the open
// regular file `from`; an entry already there, link or not, is an error and stays as it was.
std::error_code copy_tree_file(const TreeHandle& from, std::uint64_t bytes, const TreeHandle& parent,
                               const EntryName& name);

// What an entry is, looked at as itself (a link as the link): its kind, which object it is
// (with its mount) and how many names the object has.
struct EntryState {
    EntryKind kind = EntryKind::other;
    EntryIdentity identity;
    std::uint64_t names = 0;
};

// Looks at the entry `name` of `parent` as itself, never following a link.
std::error_code look_at_tree_entry(const TreeHandle& parent, const EntryName& name, EntryState& state);

// Looks at what `path` names: with follow_link, at what a link there leads to; without, at
// the entry as itself.
std::error_code look_at_tree_path(const std::filesystem::path& path, bool follow_link, EntryState& state);

// Tells what the open entry is.
std::error_code look_at_tree_handle(const TreeHandle& handle, EntryState& state);

// Tells whether the directory at `path`, of the identity `entry`, is a mount point below a
// directory of the identity `top`, as is_mount_point does for an entry of an open directory.
bool is_mount_point_at(const EntryIdentity& top, const std::filesystem::path& path,
                       const EntryIdentity& entry);

// Makes `name` in `parent` a new empty file open for writing. An entry already there, link
// or not, fails with std::errc::file_exists (generic category, on every OS) and stays as it was.
std::error_code create_tree_file(const TreeHandle& parent, const EntryName& name, TreeHandle& file);

// Opens the entry `name` of `parent` for writing, a link as itself and a pipe without waiting
// for a reader; writes nothing. What it opened is for the caller to check.
std::error_code open_tree_file_for_writing(const TreeHandle& parent, const EntryName& name, TreeHandle& file);

// Empties the open file.
std::error_code empty_tree_file(const TreeHandle& file);

// Writes all the bytes to the open file, at its position.
std::error_code write_tree_file(const TreeHandle& file, std::string_view bytes);

// Closes the open file, telling an error that a file system may report only then.
std::error_code close_tree_file(TreeHandle& file);

// Makes the entry's name in `to` a link to what the link `entry` of `from` points at, as it
// is written there. Fails when the entry is no longer a link.
std::error_code copy_tree_link(const TreeHandle& from, const ListedEntry& entry, const TreeHandle& to);

}  // namespace platform::detail
