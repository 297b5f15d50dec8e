#include "platform/platform.hpp"
#include "platform/windows_h.hpp"

namespace platform {

std::size_t open_handle_count() {
    DWORD count = 0;
    return ::GetProcessHandleCount(::GetCurrentProcess(), &count) ? count : 0;
}

// A child that ended is gone once its last handle is closed; nothing waits to be reaped.
bool has_unreaped_children() { return false; }

bool process_running(std::uint64_t pid) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;  // no such process, or already gone
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

}  // namespace platform
