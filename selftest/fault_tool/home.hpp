// What the fault tool leaves in its state root besides the sentinel.
#pragma once

#include "fault_tool/faults.hpp"

namespace fault_tool {

// Leaves in the state root, when there is one, the deep chain of directories, the large file,
// the link out of it and the named pipe that the faults ask for.
void leave_in_home(const HomeFaults& faults);

}  // namespace fault_tool
