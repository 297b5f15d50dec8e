// The calling thread's stack, as readable lines, for failure reports.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// Readies what stack_frames needs (POSIX loads its unwinder on first use, which takes more
// stack than a small worker has), so a trace taken later works on any thread.
void prepare_stack_traces();

// The calling thread's stack, innermost frame first, one readable line per frame, which
// ends in " at FILE:LINE" where the build can read the frame's debug information; the
// innermost `skip` frames (the caller's own machinery) are left out.
std::vector<std::string> stack_frames(std::size_t skip);

// Tells whether stack_frames can name a frame's source file and line (this build reads
// debug information).
bool stack_frames_name_lines();

}  // namespace platform
