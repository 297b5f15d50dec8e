#include "platform/mount.posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fd.posix.hpp"
#include "platform/files.hpp"

namespace platform::posix {
namespace {

// STATX_MNT_ID, which older C library headers lack; the kernel has given it since 5.8.
constexpr unsigned MOUNT_ID_MASK = 0x00001000U;

// Turns the octal escapes mountinfo writes for spaces, tabs, line breaks and backslashes
// back into those bytes.
std::string unescaped(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string_view::npos) {
                text += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) |
                                          (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        text += field[i];
    }
    return text;
}

// Tells whether the system lists `path` as where something is mounted.
bool listed_as_mount_point(const std::string& path) {
    std::string table;
    if (read_file("/proc/self/mountinfo", table)) return false;
    std::string_view rest = table;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // "id parent major:minor root mount-point ...": the fifth field.
        for (int field = 0; field < 4 && !line.empty(); ++field) {
            const std::size_t space = line.find(' ');
            line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        }
        if (unescaped(line.substr(0, line.find(' '))) == path) return true;
    }
    return false;
}

// The path an open descriptor is reached by, as the system names it.
std::string path_of(int fd) {
    std::string path(4096, '\0');
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(n));
    return path;
}

}  // namespace

std::error_code describe_at(int parent, const char* name, MountedIdentity& identity, mode_t* mode,
                            bool follow_link, std::uint64_t* links) {
    const bool itself = name[0] == '\0';
    const int flags =
        (follow_link ? 0 : AT_SYMLINK_NOFOLLOW) | AT_NO_AUTOMOUNT | (itself ? AT_EMPTY_PATH : 0);
    struct statx info {};
    if (::statx(parent, name, flags, STATX_TYPE | STATX_INO | STATX_NLINK | MOUNT_ID_MASK, &info) == 0) {
        identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
        identity.inode = info.stx_ino;
        identity.mount = (info.stx_mask & MOUNT_ID_MASK) != 0 ? info.stx_mnt_id : 0;
        if (mode != nullptr) *mode = info.stx_mode;
        if (links != nullptr) *links = info.stx_nlink;
        return {};
    }
    if (errno != ENOSYS) return last_error();
    struct stat old {};
    if (::fstatat(parent, name, &old, flags) != 0) return last_error();
    identity = {static_cast<std::uint64_t>(old.st_dev), static_cast<std::uint64_t>(old.st_ino), 0};
    if (mode != nullptr) *mode = old.st_mode;
    if (links != nullptr) *links = static_cast<std::uint64_t>(old.st_nlink);
    return {};
}

bool is_mount_point(const MountedIdentity& top, const std::string& path, const MountedIdentity& entry) {
    if (top.mount != 0 && entry.mount != 0) return top.mount != entry.mount;
    if (top.device != entry.device) return true;
    // A bind mount of a directory on the top's own file system shows the same device: only
    // the system's list of mount points tells it apart. Read afresh each time, as this is
    // for kernels that tell no mount ids, and a walk meets directories one by one.
    return !path.empty() && listed_as_mount_point(path);
}

bool is_mount_point(const MountedIdentity& top, int parent, std::string_view name,
                    const MountedIdentity& entry) {
    // The path is only needed, and only looked up, where the ids cannot tell.
    if ((top.mount != 0 && entry.mount != 0) || top.device != entry.device)
        return is_mount_point(top, std::string(), entry);
    std::string path = path_of(parent);
    if (path.empty()) return false;
    if (!name.empty()) {
        if (path != "/") path += '/';
        path += name;
    }
    return is_mount_point(top, path, entry);
}

}  // namespace platform::posix
