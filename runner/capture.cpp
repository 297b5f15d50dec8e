#include "runner/capture.hpp"

#include <iostream>
#include <streambuf>

#include "platform/terminal.hpp"

namespace runner {
namespace {

// A plain pointer, the owner holding the buffer: a thread_local with a destructor makes the
// Windows threads library delete a key as the process exits, which can hang that exit.
thread_local CaptureBuffer* THREAD_CAPTURE = nullptr;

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
        if (CaptureBuffer* const capture = THREAD_CAPTURE) {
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
        if (THREAD_CAPTURE) return 0;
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
    static const bool installed = [] {
        // Leaked on purpose: the streams may be used until the very end of the process.
        std::cout.rdbuf(new DispatchBuf(std::cout.rdbuf()));
        std::cerr.rdbuf(new DispatchBuf(std::cerr.rdbuf()));
        std::clog.rdbuf(new DispatchBuf(std::clog.rdbuf()));
        return true;
    }();
    (void)installed;
}

void set_thread_capture(const std::shared_ptr<CaptureBuffer>& buffer) { THREAD_CAPTURE = buffer.get(); }

std::shared_ptr<CaptureBuffer> thread_capture() {
    return THREAD_CAPTURE == nullptr ? nullptr : THREAD_CAPTURE->shared_from_this();
}

std::thread start_captured_thread(std::function<void()> body) {
    return std::thread([capture = thread_capture(), body = std::move(body)] {
        THREAD_CAPTURE = capture.get();
        body();
        THREAD_CAPTURE = nullptr;
    });
}

void write_captured_or_stderr(std::string_view bytes) {
    if (THREAD_CAPTURE) {
        THREAD_CAPTURE->append(bytes);
        return;
    }
    // A failure report must reach the user even if stderr is gone; nothing to do then.
    const std::lock_guard hold(standard_streams());
    (void)platform::write_stderr(bytes);
}

std::recursive_mutex& standard_streams() {
    // Never destroyed: a thread may still write while the process ends.
    static std::recursive_mutex* const lock = new std::recursive_mutex;
    return *lock;
}

}  // namespace runner
