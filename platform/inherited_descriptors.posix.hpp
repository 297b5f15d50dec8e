// How the process keeps what it inherited from its children, shared with the tests' seam.
#pragma once

namespace platform::posix {

// Marks every descriptor above the standard three close-on-exec one by one, as listed in
// /proc/self/fd: the way where the kernel has no close_range. Nothing changes without /proc.
void mark_inherited_descriptors_by_listing();

}  // namespace platform::posix
