/*
 * Implements the OS half of Thread on POSIX threads, along with the calling thread's id, its name
 * and the processor count. Thread::start hands start_native a raw pointer, which pthread_create
 * passes through thread_main to detail::run_thread on the new thread. The pthread_t kept in Impl
 * must then be joined or detached once, after which the portable half drops the Impl.
 */
#include "platform/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread_start.hpp"

namespace platform {

namespace {

void* thread_main(void* start) noexcept {
    detail::run_thread(start);
    return nullptr;
}

std::size_t round_stack_size(std::size_t requested) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
    // PTHREAD_STACK_MIN is a run-time value of type long on current glibc.
    const auto minimum = std::max(static_cast<std::size_t>(PTHREAD_STACK_MIN), Thread::MINIMUM_STACK_SIZE);
    const std::size_t size = std::max(requested, minimum);
    // Rounds up to whole pages, since some systems refuse other sizes: with 4096-byte pages,
    // 100000 becomes 25 pages, 102400.
    return (size + page_size - 1) / page_size * page_size;
}

}  // namespace

struct Thread::Impl {
    pthread_t handle{};
};

void Thread::ImplDeleter::operator()(Impl* impl) const noexcept { delete impl; }

std::error_code Thread::start_native(std::unique_ptr<Impl, ImplDeleter>& out, std::size_t stack_size,
                                     void* start) {
    pthread_attr_t attr;
    int err = ::pthread_attr_init(&attr);
    if (err != 0) return {err, std::generic_category()};
    // Zero keeps the system's default size.
    if (stack_size != 0) err = ::pthread_attr_setstacksize(&attr, round_stack_size(stack_size));
    if (err != 0) {
        ::pthread_attr_destroy(&attr);
        return {err, std::generic_category()};
    }

    // Allocated before the thread exists, so a failed allocation cannot leave a running thread
    // without a handle.
    std::unique_ptr<Impl, ImplDeleter> impl(new Impl);
    err = ::pthread_create(&impl->handle, &attr, thread_main, start);
    ::pthread_attr_destroy(&attr);
    // On failure `out` is untouched and `start` still belongs to the caller; EAGAIN in the generic
    // category compares equal to resource_unavailable_try_again.
    if (err != 0) return {err, std::generic_category()};
    out = std::move(impl);
    return {};
}

void Thread::join_native() {
    // Fails, for one, when a thread joins itself (EDEADLK).
    if (::pthread_join(impl_->handle, nullptr) != 0) std::terminate();
}

void Thread::detach_native() {
    if (::pthread_detach(impl_->handle) != 0) std::terminate();
}

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(::gettid()); }

void set_current_thread_name(std::string_view name) {
    // The kernel keeps 15 bytes; a cut inside a UTF-8 sequence would leave a broken name.
    constexpr std::size_t max_bytes = 15;
    name = name.substr(0, name.find('\0'));
    if (name.size() > max_bytes) {
        // Steps back over continuation bytes: a two-byte character at bytes 14 and 15 moves the
        // cut from 15 to 14, dropping it whole.
        std::size_t cut = max_bytes;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name = name.substr(0, cut);
    }
    ::pthread_setname_np(::pthread_self(), std::string(name).c_str());
}

unsigned logical_processors() { return std::thread::hardware_concurrency(); }

}  // namespace platform
