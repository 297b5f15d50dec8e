// Files and trees of files: making, reading, writing, copying and removing them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

// The system temporary directory.
std::filesystem::path temp_directory();

// Creates one new directory that only its owner may use. Fails with
// std::errc::file_exists when the name is taken; never reuses an existing directory.
std::error_code create_private_directory(const std::filesystem::path& path);

// Which directory a path names: its device (volume), its number there, and the mount it is
// reached through where the system tells one (0 where it does not).
struct TreeIdentity {
    std::uint64_t device = 0;
    std::uint64_t object = 0;
    std::uint64_t mount = 0;
    friend bool operator==(const TreeIdentity&, const TreeIdentity&) = default;
};

// Tells which directory `path` is; fails when it is no directory, or a link (or junction).
std::error_code tree_identity(const std::filesystem::path& path, TreeIdentity& identity);

// Why a walk left a directory whole, neither entering, removing nor moving it: something is
// mounted there, so what it holds is not the tree's; or it is the top, and no longer the
// directory the walk was asked for.
enum class LeftWholeWhy { mount_point, replaced };

// The first directory a removal left whole, by its whole path.
struct LeftWhole {
    std::filesystem::path path;
    LeftWholeWhy why = LeftWholeWhy::mount_point;
};

// Removes the directory and everything below it, however deep, with a small and bounded
// use of stack and of open handles, at any depth within the handles the process may still
// open. Never follows a symbolic link (or junction) out of the tree: a link is removed, not
// what it points at. Never leaves the top's mount: a directory below that is a mount point
// is neither entered nor removed, and counts as an error, std::errc::device_or_resource_busy.
// Carries on past what cannot be removed and returns the first error met; a path that does
// not exist is no error.
std::error_code remove_tree(const std::filesystem::path& path);

// The same for a directory that must still be the one `expected` names: one that is not
// (mounted over, or another put in its place) is left whole, as a mount point below it is,
// with device_or_resource_busy. The first directory left whole is named in `left`.
std::error_code remove_tree(const std::filesystem::path& path, const TreeIdentity& expected,
                            std::optional<LeftWhole>& left);

// Moves the tree to `to`, which must not exist, in one step; fails, leaving everything
// where it was, when that cannot be done (another file system, for one). A mount below the
// top goes along: move a tree that tree_file_bytes finds mount points in by copying it.
std::error_code move_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Adds up the sizes of the regular files in the tree; links are not followed, nor counted.
// Once `stop` is set the walk ends with std::errc::interrupted.
// Here and in copy_tree every entry is opened relative to the directory holding it and
// checked to be what its directory listed, so a link put in an entry's place while the
// walk runs is never followed either: nothing from outside the tree is counted or copied.
// Neither walk leaves the top's mount: a mount point below it is never entered, counted nor
// copied. Given `expected`, a top that is no longer that directory is not entered either, and
// the walk fails with std::errc::device_or_resource_busy.
std::error_code tree_file_bytes(const std::filesystem::path& root, std::uint64_t& total,
                                const std::stop_token& stop = {});

// What tree_file_bytes finds: the bytes of the regular files, and how many mount points it
// met below the top and did not enter.
struct TreeSize {
    std::uint64_t bytes = 0;
    std::size_t mount_points = 0;
};

// Adds up the tree as tree_file_bytes above does, counting its mount points too.
std::error_code tree_file_bytes(const std::filesystem::path& root, TreeSize& size,
                                const std::stop_token& stop = {}, const TreeIdentity* expected = nullptr);

// Tells whether `path` is still the directory `expected` names: nothing in `changed` when it
// is, else why not. Fails when it is gone, or no directory.
std::error_code tree_changed(const std::filesystem::path& path, const TreeIdentity& expected,
                             std::optional<LeftWholeWhy>& changed);

// What an entry copy_tree left out is: a regular file, or one of the kinds it never copies.
enum class LeftOutKind { file, fifo, socket, character_device, block_device, other, mount_point };

// An entry that copy_tree left out: its path below the tree's top, in UTF-8 with '/'
// between the names, its size (a file's only), and what it is.
struct LeftOut {
    std::string path;
    std::uint64_t bytes = 0;
    LeftOutKind kind = LeftOutKind::file;
};

// Copies the tree to `to`, which must not exist, never following a symbolic link (or
// junction): a link is made again as a link to the same target. Regular files are copied,
// in name order, while their total stays within max_bytes; those that would pass it are
// listed in left_out. Entries that are neither files, directories nor links (pipes,
// sockets, devices) are never opened nor copied, and are listed in left_out too, as are the
// mount points below the top, which are never entered. Carries on past what cannot be
// copied and returns the first error met. Once `stop` is set the copy is abandoned where it
// stands, with std::errc::interrupted. Given `expected`, a top that is no longer that
// directory is not entered, nor `to` made, and the copy fails with device_or_resource_busy.
std::error_code copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::uint64_t max_bytes, std::vector<LeftOut>& left_out,
                          const std::stop_token& stop = {}, const TreeIdentity* expected = nullptr);

// A file this process writes, open so that no child process inherits it. Errors carry the
// C library's errno values, in the generic category.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(OutputFile&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    OutputFile& operator=(OutputFile&& other) noexcept {
        if (this != &other) {
            (void)close();  // the file being replaced has no one left to hear about it
            descriptor_ = std::exchange(other.descriptor_, -1);
        }
        return *this;
    }
    // Closes the file; a destructor cannot report, so call close() to learn how that went.
    ~OutputFile() { (void)close(); }

    // Creates the file, or empties an existing one, and opens it for writing in place of
    // any file open before.
    std::error_code create(const std::filesystem::path& path);
    bool is_open() const { return descriptor_ >= 0; }
    // Writes all bytes straight to the file, with no buffer of ours in between.
    std::error_code write(std::string_view bytes);
    // Closes the file; closing one that is not open succeeds.
    std::error_code close();

private:
    int descriptor_ = -1;  // the C library's descriptor, on every OS
};

// Reads the whole file into bytes, through a descriptor no child process inherits. Errors
// carry errno values, in the generic category. A file longer than max_bytes gives
// std::errc::file_too_large, with its first max_bytes in bytes.
std::error_code read_file(const std::filesystem::path& path, std::string& bytes,
                          std::size_t max_bytes = SIZE_MAX);

// Reads the regular file `name` of the directory `folder` as read_file does, for a file that
// others may have put there: a link, whether it is the folder's own last name or the file's,
// is never followed, and nothing but a regular file is read, so a pipe in the file's place
// never holds the read up. Either is an error, as is a file missing. Given `folder_made`, a
// folder that is no longer that directory (mounted over, or another in its place) is not
// read in either: the read fails with std::errc::device_or_resource_busy.
std::error_code read_file_in(const std::filesystem::path& folder, const std::filesystem::path& name,
                             std::string& bytes, std::size_t max_bytes = SIZE_MAX,
                             const TreeIdentity* folder_made = nullptr);

// Creates the file, or empties an existing one, writes all the bytes and closes it, as
// OutputFile does, with its errors; the first error met is the one returned.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);

// What write_file_in may write over: nothing, or a plain file of the folder.
enum class WriteMode {
    create_new,          // the file must be new: any entry already in its place is refused
    replace_plain_file,  // a regular file with no other name is emptied and written; any other entry refused
};

// How a write_file_in went. `found` names what was in the file's place when the write was
// refused for it ("a symbolic link", "a file with 2 names", "a fifo", "a directory", ...),
// and `error` is then std::errc::file_exists; `folder_changed` tells a folder that was no
// longer the directory it had to be, with std::errc::device_or_resource_busy; otherwise
// `found` is empty and `error` is the first error met, if any.
struct WriteResult {
    std::error_code error;
    std::string found;
    bool folder_changed = false;
    explicit operator bool() const { return static_cast<bool>(error); }
};

// Writes all the bytes to the file `name` of the directory `folder`, for a folder others may
// put entries in: neither a link that is the folder's own last name nor one in the file's
// place is ever followed, nor is a pipe waited on, and nothing but what `mode` allows is
// written into. An existing plain file is checked again once open, so an entry swapped in
// between is refused too. Given `folder_made`, a folder that is no longer that directory is
// not written in.
WriteResult write_file_in(const std::filesystem::path& folder, const std::filesystem::path& name,
                          std::string_view bytes, WriteMode mode, const TreeIdentity* folder_made = nullptr);

// What stands at the name `name` of the directory `folder`, looked at as itself.
struct FoundEntry {
    bool exists = false;
    // A directory, not a link (or junction), on the same mount as `folder`: no mount point.
    bool plain_directory = false;
    // How a message names it, when it is something else: "a symbolic link", "a file", "a
    // mount point", ...
    std::string what;
};

// Looks at the entry `name` of `folder` without following a link, neither the folder's last
// name nor the entry's; an entry missing is no error.
std::error_code find_entry_in(const std::filesystem::path& folder, const std::filesystem::path& name,
                              FoundEntry& found);

}  // namespace platform
