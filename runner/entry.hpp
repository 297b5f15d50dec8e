// The runner's front door.
#pragma once

#include "runner/case.hpp"

namespace runner {

// Parses the command line, then lists or runs the registry's cases and writes the report.
// Returns the process exit status: 0, or 101 for a failed run or any runner error.
// `settle` runs when the process is about to end under cases still running (after a fail-fast
// stop or a report error): their threads are abandoned and never tear down what they hold.
using SettleAbandoned = void (*)();
int run_main(int argc, char** argv, Registry registry, SettleAbandoned settle = nullptr);

}  // namespace runner
