// The seam through which the self-tests make the tree removal meet listings without types.
#pragma once

#include <atomic>

namespace platform::posix {

// When true, the removal takes every listed entry's type as unknown, as some file systems
// list them; set by report_no_entry_types.
extern std::atomic<bool> ENTRY_TYPES_IGNORED;

}  // namespace platform::posix
