// What the fault tool leaves in its state root besides the sentinel, and what it plants elsewhere.
#pragma once

#include "fault_tool/faults.hpp"

namespace fault_tool {

// Plants the entries the faults ask for where their folders exist, then leaves in the state
// root, when there is one, the deep chain of directories, the large file, the link out of it
// and the named pipe that the faults ask for.
void leave_in_home(const HomeFaults& faults);

}  // namespace fault_tool
