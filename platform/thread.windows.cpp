#include "platform/thread.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.windows.hpp"
#include "platform/handle.windows.hpp"
#include "platform/thread_start.hpp"
#include "platform/utf16.windows.hpp"
#include "platform/windows_h.hpp"

// After <windows.h>, which it relies on.
#include <process.h>

namespace platform {

namespace {

using windows::last_error;
using windows::UniqueHandle;

unsigned __stdcall thread_main(void* start) noexcept {
    detail::run_thread(start);
    return 0;
}

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Looked up at run time: older systems and some compatibility layers lack it.
SetThreadDescriptionFunction set_thread_description() {
    static const SetThreadDescriptionFunction function = [] {
        const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        if (kernel == nullptr) return SetThreadDescriptionFunction{};
        // Through the generic function pointer type, which any function pointer converts to.
        return reinterpret_cast<SetThreadDescriptionFunction>(
            reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
    }();
    return function;
}

}  // namespace

struct Thread::Impl {
    UniqueHandle handle;
};

void Thread::ImplDeleter::operator()(Impl* impl) const noexcept { delete impl; }

std::error_code Thread::start_native(std::unique_ptr<Impl, ImplDeleter>& out, std::size_t stack_size,
                                     void* start) {
    const std::size_t wanted = stack_size == 0 ? 0 : std::max(stack_size, Thread::MINIMUM_STACK_SIZE);
    const auto size = static_cast<unsigned>(std::min<std::size_t>(wanted, UINT_MAX));
    // Zero keeps the executable's default; otherwise the size is what the stack may grow to.
    errno = 0;
    const std::uintptr_t handle = _beginthreadex(nullptr, size, thread_main, start,
                                                 size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
    if (handle == 0) {
        const int error = errno;
        if (error == 0) return last_error();
        return {error, std::generic_category()};
    }
    out.reset(new Impl{UniqueHandle(reinterpret_cast<HANDLE>(handle))});
    return {};
}

void Thread::join_native() {
    if (WaitForSingleObject(impl_->handle.get(), INFINITE) != WAIT_OBJECT_0) std::terminate();
}

void Thread::detach_native() {}  // closing the handle leaves the thread running

std::uint64_t current_thread_id() { return GetCurrentThreadId(); }

void set_current_thread_name(std::string_view name) {
    const SetThreadDescriptionFunction describe_thread = set_thread_description();
    if (describe_thread == nullptr) return;  // the name is a debugging aid only
    const std::wstring wide = utf16::from_utf8(name.substr(0, name.find('\0')));
    describe_thread(GetCurrentThread(), wide.c_str());
}

unsigned logical_processors() { return GetActiveProcessorCount(ALL_PROCESSOR_GROUPS); }

}  // namespace platform
