// The processes the fault tool records, leaves behind, moves or stops.
#pragma once

#include <cstddef>

#include "fault_tool/faults.hpp"

namespace fault_tool {

// Appends this process's id to the pid file, when there is one.
void record_pid(const ProcessFaults& faults);

// How many processes of the tool have recorded themselves so far.
std::size_t recorded_runs(const ProcessFaults& faults);

// Moves into the suite's own process group, when asked to.
void join_suite_group(const ProcessFaults& faults);

// Leaves behind the processes asked for, each holding our standard output open unless quiet.
void leave_processes(const ProcessFaults& faults);

// Sends the suite that runs the tool the request, then waits to be ended by it.
void stop_suite(platform::StopRequest request);

}  // namespace fault_tool
