// The runner's front door.
#pragma once

#include "runner/case.hpp"

namespace runner {

// Parses the command line, then lists or runs the registry's cases and writes the report.
// Returns the process exit status: 0, or 101 for a failed run or any runner error. An
// interrupt ends the process as the interrupt asked, once the running cases have tidied up.
int run_main(int argc, char** argv, Registry registry);

}  // namespace runner
