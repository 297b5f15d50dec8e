// What the tools run_child starts leave running. This process is their subreaper, so they
// come back to it as children of its own when their parents end; here they are found, ended
// and reaped, never taking the status of a child that a run_child still waits for.
#pragma once

#include <sys/types.h>

namespace platform::posix {

// Ends a process and the group it leads, if it leads one. A process that left its group is
// still reached by its id, and a group it left behind by the group's id.
void end_process_and_group(pid_t pid);

// Ends every process left behind, with its group, and reaps it; what those leave behind
// comes back to us when they end, so this goes on until none is left.
void end_orphans();

// Reaps what ended among the processes left behind, so they do not pile up as zombies
// during a long run. Never waits, and does nothing while end_orphans runs.
void reap_orphans();

}  // namespace platform::posix
