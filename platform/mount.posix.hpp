// Which mount an open file is reached through, for the tree walks, which never leave the
// mount of their top: a directory mounted inside a tree holds what is not the tree's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <system_error>

namespace platform::posix {

// What the system tells of the mount of an open file: its device and inode always, its
// mount's id where the kernel gives one (statx with STATX_MNT_ID), else 0.
struct MountedIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t mount = 0;
};

// Describes the file `name` of the directory `parent` (the open file itself when name is
// empty) without following a link in its last name.
// With follow_link, a link in the last name is followed; links, where asked for, gets how
// many names the file has.
std::error_code describe_at(int parent, const char* name, MountedIdentity& identity, mode_t* mode = nullptr,
                            bool follow_link = false, std::uint64_t* links = nullptr);

// Tells whether `name` of `parent` (the open directory `parent` itself when name is empty)
// is a mount point below a top on another mount: by mount id where both are known, else by
// device, else by the mount points /proc/self/mountinfo lists.
bool is_mount_point(const MountedIdentity& top, int parent, std::string_view name,
                    const MountedIdentity& entry);

// The same for the entry at the absolute `path`.
bool is_mount_point(const MountedIdentity& top, const std::string& path, const MountedIdentity& entry);

}  // namespace platform::posix
