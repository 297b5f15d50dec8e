#include "platform/platform.hpp"
#include "platform/windows_h.hpp"

namespace platform {

std::size_t open_handle_count() {
    DWORD count = 0;
    return ::GetProcessHandleCount(::GetCurrentProcess(), &count) ? count : 0;
}

// A child that ended is gone once its last handle is closed; nothing waits to be reaped.
bool has_unreaped_children() { return false; }

}  // namespace platform
