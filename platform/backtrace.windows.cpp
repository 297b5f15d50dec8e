#include <cstdint>
#include <cstdio>

#include "platform/backtrace.hpp"
#include "platform/windows_h.hpp"

namespace platform {

// CaptureStackBackTrace needs nothing loaded first.
void prepare_stack_traces() {}

std::vector<std::string> stack_frames(std::size_t skip) {
    void* addresses[62];  // the most CaptureStackBackTrace takes on older systems
    const USHORT count = ::CaptureStackBackTrace(static_cast<DWORD>(skip + 1), 62, addresses, nullptr);
    std::vector<std::string> frames;
    for (USHORT i = 0; i < count; ++i) {
        // Without debug symbols at hand, the module and the offset locate the frame.
        HMODULE module = nullptr;
        char path[MAX_PATH] = "<unknown>";
        if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                     GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCSTR>(addresses[i]), &module)) {
            ::GetModuleFileNameA(module, path, MAX_PATH);
        }
        const auto offset = reinterpret_cast<std::uintptr_t>(addresses[i]) -
                            reinterpret_cast<std::uintptr_t>(module);
        char text[MAX_PATH + 40];
        std::snprintf(text, sizeof text, "%s+0x%llx", path, static_cast<unsigned long long>(offset));
        frames.emplace_back(text);
    }
    return frames;
}

// The module and the offset are all a frame shows here.
bool stack_frames_name_lines() { return false; }

}  // namespace platform
