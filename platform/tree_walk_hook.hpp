// The seam in the tree walks that the self-tests fill through set_tree_walk_hook.
#pragma once

#include <atomic>
#include <string>

namespace platform::detail {

// Called by copy_tree and tree_file_bytes with the path of an entry below the top just
// before the entry is opened, and by write_file_in with the name of a plain file it is about
// to open and replace; null: nothing is called.
extern std::atomic<void (*)(const std::string& relative)> TREE_WALK_HOOK;

// Called by the POSIX tree removal with the path of an entry below the top (UTF-8, '/'
// between names) just before the entry is removed or entered; null: nothing is called.
extern std::atomic<void (*)(const std::string& relative)> TREE_REMOVAL_HOOK;

}  // namespace platform::detail
