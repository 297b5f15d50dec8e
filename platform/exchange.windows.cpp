#include "platform/exchange.windows.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.windows.hpp"

// After <windows.h>, which it relies on.
#include <process.h>

namespace platform::windows {

struct Drain {
    UniqueHandle pipe;
    std::optional<std::size_t> close_after;  // stop reading once this many bytes came
    std::size_t keep_at_most = SIZE_MAX;     // a byte past these is over the limit
    std::atomic<bool> over{false};
    std::mutex mutex;
    std::string bytes;
};

namespace {

constexpr DWORD PUMP_STACK_SIZE = 64 * 1024;
constexpr DWORD PUMP_CHUNK = 64 * 1024;

struct Feed {
    UniqueHandle pipe;
    std::string bytes;
};

template <class State>
std::unique_ptr<std::shared_ptr<State>> take_state(void* raw) {
    return std::unique_ptr<std::shared_ptr<State>>(static_cast<std::shared_ptr<State>*>(raw));
}

// Reads until every writer has closed the pipe. Another read error ends the output too,
// and what was read so far stands. Never keeps more than keep_at_most: a byte past them
// ends the reading, marked over.
unsigned __stdcall drain_main(void* raw) noexcept {
    const auto owner = take_state<Drain>(raw);
    Drain& drain = **owner;
    const std::unique_ptr<char[]> buffer(new char[PUMP_CHUNK]);
    std::size_t kept = 0;  // only this thread adds to the bytes
    for (;;) {
        const std::size_t room = drain.keep_at_most - std::min(drain.keep_at_most, kept);
        const DWORD want = room < PUMP_CHUNK ? static_cast<DWORD>(room) + 1 : PUMP_CHUNK;
        DWORD got = 0;
        if (!ReadFile(drain.pipe.get(), buffer.get(), want, &got, nullptr)) break;
        const std::size_t taken = std::min<std::size_t>(got, room);
        kept += taken;
        const std::lock_guard lock(drain.mutex);
        drain.bytes.append(buffer.get(), taken);
        if (got > room) {
            drain.over = true;
            break;
        }
        if (drain.close_after && kept >= *drain.close_after) break;
    }
    drain.pipe.reset();
    return 0;
}

// Writes the whole input, then closes the pipe so the child sees its end. A child that
// exits without reading breaks the pipe, which is its choice, not our error.
unsigned __stdcall feed_main(void* raw) noexcept {
    const auto owner = take_state<Feed>(raw);
    Feed& feed = **owner;
    std::string_view rest(feed.bytes);
    while (!rest.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), PUMP_CHUNK));
        if (!WriteFile(feed.pipe.get(), rest.data(), chunk, &written, nullptr)) break;
        rest.remove_prefix(written);
    }
    feed.pipe.reset();
    return 0;
}

template <class State>
std::error_code start_pump(unsigned(__stdcall* body)(void*) noexcept, const std::shared_ptr<State>& state,
                           UniqueHandle& thread) {
    auto handed = std::make_unique<std::shared_ptr<State>>(state);
    errno = 0;
    const std::uintptr_t handle = _beginthreadex(nullptr, PUMP_STACK_SIZE, body, handed.get(),
                                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) {
        const int error = errno;
        return error != 0 ? std::error_code(error, std::generic_category()) : last_error();
    }
    handed.release();  // the thread owns its share now
    thread = UniqueHandle(reinterpret_cast<HANDLE>(handle));
    return {};
}

std::string take_bytes(Drain& drain) {
    const std::lock_guard lock(drain.mutex);
    return std::move(drain.bytes);
}

}  // namespace

PumpExchange::PumpExchange() : output_(std::make_shared<Drain>()), error_(std::make_shared<Drain>()) {}

PumpExchange::~PumpExchange() = default;

std::error_code PumpExchange::start(UniqueHandle input, UniqueHandle output, UniqueHandle error,
                                    const std::string& input_bytes, std::size_t output_limit,
                                    std::optional<std::size_t> stdout_limit) {
    output_->pipe = std::move(output);
    output_->close_after = stdout_limit;
    error_->pipe = std::move(error);
    for (Drain* drain : {output_.get(), error_.get()}) drain->keep_at_most = output_limit;
    if (auto ec = start_pump(drain_main, output_, output_thread_)) return ec;
    if (auto ec = start_pump(drain_main, error_, error_thread_)) return ec;
    if (!input.is_open()) return {};
    auto feed = std::make_shared<Feed>();
    feed->pipe = std::move(input);
    feed->bytes = input_bytes;
    return start_pump(feed_main, feed, feed_thread_);
}

std::optional<ChildOutput> PumpExchange::over_limit() const {
    if (output_->over) return ChildOutput::standard_output;
    if (error_->over) return ChildOutput::standard_error;
    return std::nullopt;
}

void PumpExchange::wait_ended(DWORD milliseconds) const {
    std::vector<HANDLE> pumps;
    for (const UniqueHandle* thread : {&output_thread_, &error_thread_, &feed_thread_}) {
        if (thread->is_open()) pumps.push_back(thread->get());
    }
    if (pumps.empty()) return;
    WaitForMultipleObjects(static_cast<DWORD>(pumps.size()), pumps.data(), TRUE, milliseconds);
}

void PumpExchange::take(ChildResult& result) {
    result.stdout_bytes = take_bytes(*output_);
    result.stderr_bytes = take_bytes(*error_);
}

}  // namespace platform::windows
