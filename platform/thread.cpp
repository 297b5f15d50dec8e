#include "platform/thread.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/thread_start.hpp"

namespace platform {

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

}  // namespace

void detail::run_thread(void* start_raw) noexcept {
    const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(start_raw));
    set_current_thread_name(start->name);
    // A throwing body is a bug in the caller; noexcept turns it into terminate.
    start->body();
}

Thread::Thread() = default;
Thread::Thread(Thread&&) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
    if (joinable()) std::terminate();  // dropping a running thread loses its join
    impl_ = std::move(other.impl_);
    return *this;
}

Thread::~Thread() {
    if (joinable()) std::terminate();
}

std::error_code Thread::start(Thread& out, const std::string& name, std::size_t stack_size,
                              std::function<void()> body) {
    if (out.joinable()) std::terminate();
    auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
    if (const std::error_code error = start_native(out.impl_, stack_size, start.get())) return error;
    start.release();  // the new thread owns it now
    return {};
}

bool Thread::joinable() const { return impl_ != nullptr; }

void Thread::join() {
    if (!joinable()) std::terminate();
    join_native();
    impl_.reset();
}

void Thread::detach() {
    if (!joinable()) std::terminate();
    detach_native();
    impl_.reset();
}

}  // namespace platform
