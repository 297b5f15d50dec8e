// The environment a Windows child is started with, in the form CreateProcessW takes.
#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "platform/process.hpp"

namespace platform::windows {

// This process's environment plus the changes, as a block for CreateProcessW: its entries in
// UTF-16, sorted by name without regard to case, as Windows keeps them.
std::error_code environment_block(const std::vector<EnvChange>& changes, std::wstring& block);

}  // namespace platform::windows
