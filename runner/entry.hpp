// The runner's front door.
#pragma once

#include "runner/case.hpp"

namespace runner {

// Looks at the suite's own settings before a run; fails (raises) on one it cannot use.
using SettingsCheck = void (*)();

// Parses the command line, then lists or runs the registry's cases and writes the report.
// Before a run starts any case, check_settings looks at the suite's settings after the
// runner's own, so a setting nobody can use stops the run as the runner's do.
// Returns the process exit status: 0, or 101 for a failed run or any runner error. An
// interrupt ends the process as the interrupt asked, once the running cases have tidied up.
int run_main(int argc, char** argv, Registry registry, SettingsCheck check_settings = nullptr);

}  // namespace runner
