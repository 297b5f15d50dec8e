// Ownership of Windows handles and system-allocated memory for the Windows files.
#pragma once

#include <memory>
#include <utility>

#include "platform/windows_h.hpp"

namespace platform::windows {

// Owns one kernel handle and closes it when dropped; null and INVALID_HANDLE_VALUE mean none.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return handle_; }
    bool is_open() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset() {
        // A failed close leaves nothing to retry: the handle value is spent either way.
        if (is_open()) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// Frees memory the system allocated for us with LocalAlloc (FormatMessageW's buffer,
// CommandLineToArgvW's array, SIDs and security descriptors in text form).
struct LocalFreeDeleter {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};
template <class T>
using LocalMemory = std::unique_ptr<T, LocalFreeDeleter>;

// Frees a block of environment strings from GetEnvironmentStringsW.
struct EnvironmentBlockDeleter {
    void operator()(wchar_t* block) const noexcept { FreeEnvironmentStringsW(block); }
};
using EnvironmentBlock = std::unique_ptr<wchar_t, EnvironmentBlockDeleter>;

}  // namespace platform::windows
