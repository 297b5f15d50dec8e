// Threads with an OS-level name and a chosen stack size, and what the OS tells of its CPUs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// A joinable thread with an OS-level name and a chosen stack size.
class Thread {
public:
    // The smallest stack a thread gets, whatever is asked: the OS takes the thread's own
    // storage and the CPU's saved register state (several KiB with AVX-512) from it too.
    static constexpr std::size_t MINIMUM_STACK_SIZE = 64 * 1024;

    Thread();
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;
    ~Thread();  // a thread still joinable here is a bug: aborts

    // Starts body on a new thread. Returns std::errc::resource_unavailable_try_again
    // when the OS refuses for now (too many threads), any other code for other refusals.
    static std::error_code start(Thread& out, const std::string& name, std::size_t stack_size,
                                 std::function<void()> body);

    bool joinable() const;
    void join();
    // Lets the thread run on by itself; it can no longer be joined.
    void detach();

private:
    // The OS's half: its handle of the thread, and how to start, join and let one go.
    struct Impl;
    struct ImplDeleter {
        void operator()(Impl* impl) const noexcept;
    };
    // Starts a thread that runs detail::run_thread(start) and fills impl with its handle.
    static std::error_code start_native(std::unique_ptr<Impl, ImplDeleter>& impl, std::size_t stack_size,
                                        void* start);
    void join_native();
    void detach_native();

    std::unique_ptr<Impl, ImplDeleter> impl_;
};

// The OS's numeric identifier of the calling thread.
std::uint64_t current_thread_id();

// Gives the calling thread an OS-level name, cut to what the OS allows.
void set_current_thread_name(std::string_view name);

// The number of logical processors, or 0 when the OS does not tell.
unsigned logical_processors();

}  // namespace platform
