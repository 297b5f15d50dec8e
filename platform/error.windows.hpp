// Error codes for Windows system errors (GetLastError numbers) that compare equal to the
// std::errc values the callers test for and whose message() is the system's own text.
#pragma once

#include <system_error>

namespace platform::windows {

// The category of Windows error numbers.
const std::error_category& system_error_category();

// The code for a Windows error number.
std::error_code error_from(unsigned long code);

// The code for the calling thread's last Windows error.
std::error_code last_error();

}  // namespace platform::windows
