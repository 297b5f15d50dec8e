// The seam in the tree walks that the self-tests fill through set_tree_walk_hook.
#pragma once

#include <atomic>
#include <string>

namespace platform::detail {

// Called by copy_tree and tree_file_bytes with the path of an entry below the top just
// before the entry is opened; null: nothing is called.
extern std::atomic<void (*)(const std::string& relative)> TREE_WALK_HOOK;

}  // namespace platform::detail
