// The hook check as the contract has it, bent at each outcome by the faults.
#pragma once

#include <string>

#include "fault_tool/faults.hpp"

namespace fault_tool {

// Takes one hook event, the bytes read from standard input, through the contract's checks.
void hook_check(const HookFaults& faults, const std::string& input);

}  // namespace fault_tool
