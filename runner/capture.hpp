// Per-thread capture of what a case writes through std::cout, std::cerr and std::clog.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace runner {

// One case's captured bytes; the case's threads append, the worker takes them at the end.
class CaptureBuffer : public std::enable_shared_from_this<CaptureBuffer> {
public:
    void append(std::string_view bytes);
    std::string take();

private:
    std::mutex mutex_;
    std::string bytes_;
};

// Routes the standard streams through the per-thread dispatcher. Idempotent.
void install_capture_streams();

// The calling thread's capture target, or nullptr. A case's capture is its context's.
std::shared_ptr<CaptureBuffer> thread_capture();

// Ends the calling thread's capture, so its writes go to the standard streams from here on,
// and returns the buffer it had, or nullptr.
std::shared_ptr<CaptureBuffer> end_thread_capture();

// Starts a thread whose writes land in the calling thread's capture, so output of the
// threads a case starts stays with the case.
std::thread start_captured_thread(std::function<void()> body);

// Writes into the calling thread's capture, or straight to standard error without one.
void write_captured_or_stderr(std::string_view bytes);

// Held by every write of the runner's to standard output or standard error for its length;
// the last words before an abort hold it for good, so no other thread's output comes
// between them.
std::recursive_mutex& standard_streams();

}  // namespace runner
