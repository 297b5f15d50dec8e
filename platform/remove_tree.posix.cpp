// Removing a directory tree of any depth: a loop over an explicit list of levels, never
// recursion, so neither the stack nor the number of open descriptors grows with the depth.
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/entry_types.posix.hpp"
#include "platform/fd.posix.hpp"
#include "platform/mount.posix.hpp"
#include "platform/tree_entry.hpp"
#include "platform/tree_walk_hook.hpp"

namespace platform {

std::atomic<bool> posix::ENTRY_TYPES_IGNORED{false};

namespace {

using detail::keep_first_error;

// How many of the deepest levels keep their listing (and descriptor) open. Coming back up
// past them costs a fresh listing of the level above, so a few are plenty. Once the process
// has run out of descriptors, only the deepest does.
constexpr std::size_t OPEN_LEVELS = 32;

bool is_out_of_descriptors(const std::error_code& error) {
    return error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system;
}

std::error_code busy() { return std::make_error_code(std::errc::device_or_resource_busy); }

using posix::last_error;
using Descriptor = posix::UniqueFd;

struct ListingCloser {
    void operator()(DIR* listing) const { ::closedir(listing); }
};
using Listing = std::unique_ptr<DIR, ListingCloser>;

// Turns the open directory into a listing that owns it.
std::error_code list_directory(Descriptor fd, Listing& listing) {
    DIR* opened = ::fdopendir(fd.get());
    if (opened == nullptr) return last_error();
    fd.release();
    listing.reset(opened);
    return {};
}

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

// Opens the directory `name` below `parent` and tells which directory it is, and on which
// mount. A link is never followed: in its place the open fails with ELOOP or ENOTDIR.
std::error_code open_directory(int parent, const char* name, Descriptor& fd, Identity& identity,
                               posix::MountedIdentity& mounted) {
    fd = Descriptor(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    if (const std::error_code error = posix::describe_at(fd.get(), "", mounted)) return error;
    identity = {static_cast<dev_t>(mounted.device), static_cast<ino_t>(mounted.inode)};
    return {};
}

std::error_code open_directory(int parent, const char* name, Descriptor& fd, Identity& identity) {
    posix::MountedIdentity mounted;
    return open_directory(parent, name, fd, identity, mounted);
}

bool is_gone(std::error_code error) { return error == std::errc::no_such_file_or_directory; }

// One directory on the way down from the top of the tree.
struct Level {
    std::string name;  // its name in the level above; empty for the top
    Identity identity;
    Listing listing;  // open for the top and the deepest levels only
    // Subdirectories that stay behind, so that a fresh listing does not enter them again.
    std::unique_ptr<std::set<std::string, std::less<>>> stuck;

    int fd() const { return ::dirfd(listing.get()); }
    bool is_stuck(std::string_view entry) const { return stuck && stuck->contains(entry); }
    void mark_stuck(std::string entry) {
        if (!stuck) stuck = std::make_unique<std::set<std::string, std::less<>>>();
        stuck->insert(std::move(entry));
    }
};

// Empties a tree level by level. Per level it keeps a name and an identity; only the top
// and the few deepest levels keep an open listing.
class TreeEmptier {
public:
    TreeEmptier(std::error_code& first, const std::filesystem::path& path, const posix::MountedIdentity& top,
                std::optional<LeftWhole>& left)
        : first_(first),
          path_(path),
          top_(top),
          left_(left) {}

    void run(Listing top, Identity identity) {
        levels_.push_back(Level{{}, identity, std::move(top), nullptr});
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(levels_.back().listing.get());
            if (entry == nullptr) {
                if (errno != 0) keep_first_error(first_, last_error());
                if (levels_.size() == 1) return;  // the caller removes the top itself
                leave();
                continue;
            }
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (levels_.back().is_stuck(name)) continue;
            if (const auto hook = detail::TREE_REMOVAL_HOOK.load(std::memory_order_acquire)) {
                std::string relative;
                for (std::size_t i = 1; i < levels_.size(); ++i) relative += levels_[i].name + '/';
                hook(relative + name);
            }
            const bool typed = !posix::ENTRY_TYPES_IGNORED.load(std::memory_order_relaxed);
            remove_entry(name, typed ? entry->d_type : static_cast<unsigned char>(DT_UNKNOWN));
        }
    }

private:
    void remove_entry(const char* name, unsigned char type) {
        const int parent = levels_.back().fd();
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) keep_first_error(first_, last_error());
                return;
            }
            type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
        }
        if (type != DT_DIR) {
            if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
            // Listed as something else, it has become a directory since.
            if (errno != EISDIR) {
                const std::error_code error = last_error();
                // A file mounted here: the system keeps it, and it is named as a directory would be.
                posix::MountedIdentity mounted;
                if (error == std::errc::device_or_resource_busy &&
                    !posix::describe_at(parent, name, mounted) &&
                    posix::is_mount_point(top_, parent, name, mounted)) {
                    leave_whole(name);
                    return;
                }
                keep_first_error(first_, error);
                return;
            }
        }
        enter(name);
    }

    // Keeps the entry `name` of the deepest level, a mount point, as it is, and notes it.
    void leave_whole(const char* name) {
        keep_first_error(first_, busy());
        levels_.back().mark_stuck(name);
        if (left_) return;
        std::filesystem::path where = path_;
        for (std::size_t i = 1; i < levels_.size(); ++i) where /= levels_[i].name;
        left_ = LeftWhole{where / name, LeftWholeWhy::mount_point};
    }

    // Runs the open, and when the process has run out of descriptors, closes the listings
    // of every level but the top and the level `keep` (they are listed again on the way back
    // up) and runs it once more. From then on only the deepest level keeps its listing.
    template <typename Open>
    std::error_code with_room(std::size_t keep, Open open) {
        std::error_code error = open();
        if (!is_out_of_descriptors(error)) return error;
        open_levels_ = 1;
        bool freed = false;
        for (std::size_t i = 1; i < levels_.size(); ++i) {
            if (i == keep || !levels_[i].listing) continue;
            levels_[i].listing.reset();
            freed = true;
        }
        return freed ? open() : error;
    }

    // Goes down into the subdirectory, or removes the entry when it is no longer one.
    void enter(const char* name) {
        Level& level = levels_.back();
        Descriptor fd;
        Identity identity;
        posix::MountedIdentity mounted;
        if (const std::error_code error = with_room(levels_.size() - 1, [&] {
                return open_directory(level.fd(), name, fd, identity, mounted);
            })) {
            // Swapped for a link or a file since the listing: that is removed, not entered.
            if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory) {
                if (::unlinkat(level.fd(), name, 0) != 0 && errno != ENOENT)
                    keep_first_error(first_, last_error());
                return;
            }
            if (is_gone(error)) return;
            keep_first_error(first_, error);
            level.mark_stuck(name);
            return;
        }
        // What is mounted here is not the tree's: neither entered nor removed.
        if (posix::is_mount_point(top_, level.fd(), name, mounted)) {
            leave_whole(name);
            return;
        }
        Listing listing;
        if (const std::error_code error = list_directory(std::move(fd), listing)) {
            keep_first_error(first_, error);
            level.mark_stuck(name);
            return;
        }
        levels_.push_back(Level{name, identity, std::move(listing), nullptr});
        // The descriptor count stays bounded: levels above the deepest few close theirs.
        if (levels_.size() > open_levels_ + 1) levels_[levels_.size() - 1 - open_levels_].listing.reset();
    }

    // The deepest level is as empty as it gets: removes it from the level above and goes
    // back up, opening that level again when it was closed.
    void leave() {
        Level& parent = levels_[levels_.size() - 2];
        if (!parent.listing && !reopen_through_dot_dot(levels_.back(), parent)) {
            // ".." is not the directory the walk came down through: the tree was moved
            // about under us, and the child's name may now mean something else there.
            levels_.pop_back();
            walk_down_again();
            return;
        }
        const std::string name = std::move(levels_.back().name);
        levels_.pop_back();
        Level& level = levels_.back();
        if (::unlinkat(level.fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            keep_first_error(first_, last_error());
            level.mark_stuck(name);
        }
    }

    // Opens the parent through the child's "..", but only when it is the very directory
    // the walk came down through.
    bool reopen_through_dot_dot(const Level& child, Level& parent) {
        Descriptor fd;
        Identity identity;
        if (const std::error_code error = with_room(
                levels_.size() - 1, [&] { return open_directory(child.fd(), "..", fd, identity); })) {
            keep_first_error(first_, error);
            return false;
        }
        if (identity != parent.identity) return false;
        if (const std::error_code error = list_directory(std::move(fd), parent.listing)) {
            keep_first_error(first_, error);
            return false;
        }
        return true;
    }

    // Reaches the deepest level again from the top, name by name, checking each
    // directory's identity. Where that fails the levels below are dropped and the walk
    // goes on from the last level reached: its fresh listing shows what is there now.
    void walk_down_again() {
        for (;;) {
            Descriptor held;
            std::size_t depth = 1;
            for (; depth < levels_.size(); ++depth) {
                const int parent = depth == 1 ? levels_.front().fd() : held.get();
                Descriptor fd;
                Identity identity;
                if (const std::error_code error = with_room(SIZE_MAX, [&] {
                        return open_directory(parent, levels_[depth].name.c_str(), fd, identity);
                    })) {
                    if (!is_gone(error)) keep_first_error(first_, error);
                    break;
                }
                if (identity != levels_[depth].identity) break;
                held = std::move(fd);
            }
            levels_.resize(depth);
            if (depth == 1) return;  // the top never closes
            const std::error_code error = list_directory(std::move(held), levels_.back().listing);
            if (!error) return;
            keep_first_error(first_, error);
            levels_.pop_back();
        }
    }

    std::vector<Level> levels_;
    std::error_code& first_;
    const std::filesystem::path& path_;
    posix::MountedIdentity top_;
    std::optional<LeftWhole>& left_;
    std::size_t open_levels_ = OPEN_LEVELS;
};

}  // namespace

std::error_code detail::remove_tree_at(const std::filesystem::path& path, const TreeIdentity* expected,
                                       std::optional<LeftWhole>& left) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return last_error();
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
        return {};
    }
    Descriptor fd;
    Identity identity;
    posix::MountedIdentity mounted;
    if (const std::error_code error = open_directory(AT_FDCWD, path.c_str(), fd, identity, mounted)) {
        // Replaced by a link since the lstat: remove the link itself.
        if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
            return {};
        }
        return error;
    }
    if (expected) {
        const posix::MountedIdentity made{expected->device, expected->object, expected->mount};
        if (posix::is_mount_point(made, fd.get(), {}, mounted)) {
            left = LeftWhole{path, LeftWholeWhy::mount_point};
            return busy();
        }
        if (mounted.device != made.device || mounted.inode != made.inode) {
            left = LeftWhole{path, LeftWholeWhy::replaced};
            return busy();
        }
    }
    Listing top;
    if (const std::error_code error = list_directory(std::move(fd), top)) return error;
    std::error_code first;
    try {
        TreeEmptier(first, path, mounted, left).run(std::move(top), identity);
    } catch (const std::bad_alloc&) {
        // Only the list of levels grows with the tree; without room for it the rest stays.
        keep_first_error(first, std::make_error_code(std::errc::not_enough_memory));
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) keep_first_error(first, last_error());
    return first;
}

}  // namespace platform
