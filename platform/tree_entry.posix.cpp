// The entries of a walked tree, each opened relative to the descriptor of its directory and
// never through a link: a directory with O_DIRECTORY | O_NOFOLLOW, a file with O_NOFOLLOW,
// and each checked with statx to be what the walk takes it for, on the mount it was listed on.
#include "platform/tree_entry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.posix.hpp"
#include "platform/mount.posix.hpp"

namespace platform::detail {
namespace {

using posix::last_error;
using posix::UniqueFd;

// Enough for most files in one read, and little enough to ask of the heap per file.
constexpr std::size_t COPY_CHUNK = 64 * 1024;

int fd_of(const TreeHandle& handle) { return static_cast<int>(handle.get()); }

EntryIdentity identity_of(const posix::MountedIdentity& info) {
    return {info.device, info.inode, info.mount};
}

posix::MountedIdentity mounted(const EntryIdentity& identity) {
    return {identity.device, identity.object, identity.mount};
}

// A file is the one listed when it is the same object; its mount was looked at in the listing.
bool same_object(const EntryIdentity& listed, const struct stat& info) {
    return listed.device == static_cast<std::uint64_t>(info.st_dev) &&
           listed.object == static_cast<std::uint64_t>(info.st_ino);
}

EntryKind kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::directory;
    if (S_ISREG(mode)) return EntryKind::regular;
    if (S_ISLNK(mode)) return EntryKind::link;
    if (S_ISFIFO(mode)) return EntryKind::fifo;
    if (S_ISSOCK(mode)) return EntryKind::socket;
    if (S_ISCHR(mode)) return EntryKind::character_device;
    if (S_ISBLK(mode)) return EntryKind::block_device;
    return EntryKind::other;
}

// Looks at the entry as the walks do, so its identity carries the same mount.
std::error_code state_at(int at, const char* name, bool follow_link, EntryState& state) {
    posix::MountedIdentity info;
    mode_t mode = 0;
    std::uint64_t links = 0;
    if (const std::error_code error = posix::describe_at(at, name, info, &mode, follow_link, &links))
        return error;
    state = {kind_of(mode), identity_of(info), links};
    return {};
}

// What an entry that is no longer the one its directory's listing showed fails with: that
// one is gone from its name.
std::error_code replaced() { return {ENOENT, std::system_category()}; }

struct ListingCloser {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

std::error_code open_directory_at(int parent, const char* name, const std::optional<EntryIdentity>& expected,
                                  TreeHandle& directory, EntryIdentity& identity) {
    // In a link's place the open fails, with ELOOP or ENOTDIR.
    UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.is_open()) return last_error();
    posix::MountedIdentity info;
    if (const std::error_code error = posix::describe_at(fd.get(), "", info)) return error;
    identity = identity_of(info);
    if (expected && *expected != identity) return replaced();
    directory = TreeHandle(fd.release());
    return {};
}

}  // namespace

bool is_mount_point(const EntryIdentity& top, const TreeHandle& parent, const EntryName& name,
                    const EntryIdentity& entry) {
    return posix::is_mount_point(mounted(top), fd_of(parent), name, mounted(entry));
}

bool is_out_of_handles(const std::error_code& error) {
    return error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system;
}

void TreeHandle::reset() {
    // A close error leaves nothing to retry on Linux: the descriptor is gone either way.
    if (is_open()) ::close(static_cast<int>(value_));
    value_ = NONE;
}

// A descriptor opened for reading serves the copy's side as well: entries are made through it.
std::error_code open_tree_directory(const std::filesystem::path& path, TreeSide, TreeHandle& directory,
                                    EntryIdentity& identity) {
    return open_directory_at(AT_FDCWD, path.c_str(), std::nullopt, directory, identity);
}

std::error_code open_tree_directory(const TreeHandle& parent, const EntryName& name, TreeSide,
                                    const std::optional<EntryIdentity>& expected, TreeHandle& directory,
                                    EntryIdentity& identity) {
    return open_directory_at(fd_of(parent), name.c_str(), expected, directory, identity);
}

std::error_code list_tree_directory(const TreeHandle& directory, std::vector<ListedEntry>& entries) {
    // The listing takes a duplicate, which it closes, so the walk's descriptor stays open.
    UniqueFd duplicate(::fcntl(fd_of(directory), F_DUPFD_CLOEXEC, 0));
    if (!duplicate.is_open()) return last_error();
    const std::unique_ptr<DIR, ListingCloser> listing(::fdopendir(duplicate.get()));
    if (!listing) return last_error();
    duplicate.release();
    std::error_code first;
    for (;;) {
        errno = 0;
        const dirent* found = ::readdir(listing.get());
        if (found == nullptr) {
            if (errno != 0) keep_first_error(first, last_error());
            return first;
        }
        const char* name = found->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        posix::MountedIdentity info;
        mode_t mode = 0;
        if (const std::error_code error = posix::describe_at(fd_of(directory), name, info, &mode)) {
            keep_first_error(first, error);
            continue;
        }
        entries.push_back({name, kind_of(mode), identity_of(info)});
    }
}

std::error_code open_tree_file(const TreeHandle& parent, const ListedEntry& entry, TreeHandle& file,
                               std::uint64_t& bytes) {
    // O_NONBLOCK: a pipe put in the file's place must not hold the walk up waiting for a writer.
    UniqueFd fd(::openat(fd_of(parent), entry.name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.is_open()) return last_error();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return last_error();
    if (!S_ISREG(info.st_mode) || (entry.identity && !same_object(*entry.identity, info))) return replaced();
    bytes = static_cast<std::uint64_t>(info.st_size);
    file = TreeHandle(fd.release());
    return {};
}

std::error_code read_tree_file(const TreeHandle& file, char* into, std::size_t size, std::size_t& got) {
    for (;;) {
        const ssize_t read = ::read(fd_of(file), into, size);
        if (read >= 0) {
            got = static_cast<std::size_t>(read);
            return {};
        }
        if (errno != EINTR) return last_error();
    }
}

std::error_code make_tree_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
    return {};
}

std::error_code make_tree_directory(const TreeHandle& parent, const EntryName& name) {
    if (::mkdirat(fd_of(parent), name.c_str(), 0777) != 0) return last_error();
    return {};
}

std::error_code copy_tree_file(const TreeHandle& from, std::uint64_t bytes, const TreeHandle& parent,
                               const EntryName& name) {
    struct stat info {};
    if (::fstat(fd_of(from), &info) != 0) return last_error();
    // Ours alone while it is written; the original's permissions come once it is whole.
    UniqueFd out(::openat(fd_of(parent), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR));
    if (!out.is_open()) return last_error();
    std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, COPY_CHUNK)));
    while (bytes > 0) {
        const ssize_t n = ::read(fd_of(from), chunk.data(),
                                 static_cast<std::size_t>(std::min<std::uint64_t>(bytes, chunk.size())));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;  // it has shrunk since it was measured
        if (const std::error_code error =
                posix::write_all(out.get(), std::string_view(chunk.data(), static_cast<std::size_t>(n))))
            return error;
        bytes -= static_cast<std::uint64_t>(n);
    }
    if (::fchmod(out.get(), info.st_mode & 07777) != 0) return last_error();
    // A file system may report a failed write only here.
    if (::close(out.release()) != 0) return last_error();
    return {};
}

std::error_code look_at_tree_entry(const TreeHandle& parent, const EntryName& name, EntryState& state) {
    return state_at(fd_of(parent), name.c_str(), false, state);
}

std::error_code look_at_tree_path(const std::filesystem::path& path, bool follow_link, EntryState& state) {
    return state_at(AT_FDCWD, path.c_str(), follow_link, state);
}

std::error_code look_at_tree_handle(const TreeHandle& handle, EntryState& state) {
    return state_at(fd_of(handle), "", false, state);
}

bool is_mount_point_at(const EntryIdentity& top, const std::filesystem::path& path,
                       const EntryIdentity& entry) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return posix::is_mount_point(mounted(top), error ? std::string() : absolute.native(), mounted(entry));
}

std::error_code create_tree_file(const TreeHandle& parent, const EntryName& name, TreeHandle& file) {
    // O_EXCL never follows a link, not even one to nothing: any entry there fails the open.
    UniqueFd fd(
        ::openat(fd_of(parent), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.is_open()) {
        if (errno == EEXIST) return std::make_error_code(std::errc::file_exists);
        return last_error();
    }
    file = TreeHandle(fd.release());
    return {};
}

std::error_code open_tree_file_for_writing(const TreeHandle& parent, const EntryName& name,
                                           TreeHandle& file) {
    // O_NONBLOCK: a pipe put in the file's place fails the open, or opens at once, rather
    // than wait for a reader; O_NOCTTY: a terminal put there never becomes ours.
    UniqueFd fd(
        ::openat(fd_of(parent), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.is_open()) return last_error();
    file = TreeHandle(fd.release());
    return {};
}

std::error_code empty_tree_file(const TreeHandle& file) {
    if (::ftruncate(fd_of(file), 0) != 0) return last_error();
    return {};
}

std::error_code write_tree_file(const TreeHandle& file, std::string_view bytes) {
    return posix::write_all(fd_of(file), bytes);
}

std::error_code close_tree_file(TreeHandle& file) {
    // After EINTR the descriptor is gone on Linux all the same, and nothing was lost.
    if (::close(static_cast<int>(file.release())) != 0 && errno != EINTR) return last_error();
    return {};
}

std::error_code copy_tree_link(const TreeHandle& from, const ListedEntry& entry, const TreeHandle& to) {
    // The target as written, relative or not, so the copy points where the original did.
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(fd_of(from), entry.name.c_str(), target.data(), target.size());
        if (n < 0) return last_error();
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);  // it may have been cut short
    }
    if (::symlinkat(target.c_str(), fd_of(to), entry.name.c_str()) != 0) return last_error();
    return {};
}

}  // namespace platform::detail
