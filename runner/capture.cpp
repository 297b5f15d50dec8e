#include "runner/capture.hpp"

#include <iostream>
#include <streambuf>

#include "platform/terminal.hpp"
#include "runner/run_context.hpp"

namespace runner {
namespace {

CaptureBuffer* capture_of_thread() {
    const CaseContext* context = current_case();
    return context != nullptr ? context->capture : nullptr;
}

// Unbuffered on purpose: every write decides at once, on the writing thread, whether
// it belongs to a capture or to the stream it replaced.
class DispatchBuf final : public std::streambuf {
public:
    explicit DispatchBuf(std::streambuf* original) : original_(original) {}

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (CaptureBuffer* const capture = capture_of_thread()) {
            capture->append(std::string_view(s, static_cast<std::size_t>(n)));
            return n;
        }
        // Flushed at once so the text keeps its place among the report's own writes.
        const std::lock_guard hold(standard_streams());
        const std::streamsize written = original_->sputn(s, n);
        original_->pubsync();
        return written;
    }

    int sync() override {
        if (capture_of_thread() != nullptr) return 0;
        const std::lock_guard hold(standard_streams());
        return original_->pubsync();
    }

private:
    std::streambuf* original_;
};

}  // namespace

void CaptureBuffer::append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    bytes_.append(bytes);
}

std::string CaptureBuffer::take() {
    std::lock_guard lock(mutex_);
    return std::move(bytes_);
}

void install_capture_streams() {
    // Once for the process, whose streams these are.
    static const bool installed = [] {
        // Leaked on purpose: the streams may be used until the very end of the process.
        std::cout.rdbuf(new DispatchBuf(std::cout.rdbuf()));
        std::cerr.rdbuf(new DispatchBuf(std::cerr.rdbuf()));
        std::clog.rdbuf(new DispatchBuf(std::clog.rdbuf()));
        return true;
    }();
    (void)installed;
}

std::shared_ptr<CaptureBuffer> thread_capture() {
    CaptureBuffer* const capture = capture_of_thread();
    return capture == nullptr ? nullptr : capture->shared_from_this();
}

std::shared_ptr<CaptureBuffer> end_thread_capture() {
    std::shared_ptr<CaptureBuffer> capture = thread_capture();
    if (CaseContext* context = current_case()) context->capture = nullptr;
    return capture;
}

std::thread start_captured_thread(std::function<void()> body) {
    const CaseContext* const starter = current_case();
    RunContext* const run = starter != nullptr ? starter->run : nullptr;
    return std::thread([run, capture = thread_capture(), body = std::move(body)] {
        // Its failures are the run's, and it is no case: it has no stop, no evidence.
        CaseContext helper{.run = run, .capture = capture.get()};
        const CaseScope scope(helper);
        body();
    });
}

void write_captured_or_stderr(std::string_view bytes) {
    if (CaptureBuffer* const capture = capture_of_thread()) {
        capture->append(bytes);
        return;
    }
    // A failure report must reach the user even if stderr is gone; nothing to do then.
    const std::lock_guard hold(standard_streams());
    (void)platform::write_stderr(bytes);
}

std::recursive_mutex& standard_streams() {
    // The process's, not a run's: the streams it holds are the process's, shared by every run
    // in it and written by threads of no run too, such as a plain thread a case started.
    // Never destroyed: a thread may still write while the process ends.
    static std::recursive_mutex* const lock = new std::recursive_mutex;
    return *lock;
}

}  // namespace runner
