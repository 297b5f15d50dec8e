// The exchange with a running child through its three pipes, by a thread for each: its input
// fed and its two outputs drained at the same time, so a chatty child cannot block us. The
// twin of the POSIX exchange, which does the same with one poll.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/handle.windows.hpp"
#include "platform/process.hpp"
#include "platform/windows_h.hpp"

namespace platform::windows {

struct Drain;

class PumpExchange {
public:
    PumpExchange();
    ~PumpExchange();
    PumpExchange(const PumpExchange&) = delete;
    PumpExchange& operator=(const PumpExchange&) = delete;

    // Starts the pumps over our ends of the pipes: the input, when open, is written whole and
    // then closed; each output is read until every writer closed it, keeping at most
    // output_limit bytes, and stdout stops once at least stdout_limit bytes came.
    std::error_code start(UniqueHandle input, UniqueHandle output, UniqueHandle error,
                          const std::string& input_bytes, std::size_t output_limit,
                          std::optional<std::size_t> stdout_limit);

    // The threads that drain each output; each ends once its output has.
    HANDLE output_thread() const { return output_thread_.get(); }
    HANDLE error_thread() const { return error_thread_.get(); }

    // The output that went past the limit, if one did (stdout first).
    std::optional<ChildOutput> over_limit() const;

    // Waits until every pump has ended, for at most `milliseconds`.
    void wait_ended(DWORD milliseconds) const;

    // Hands over what each output gave so far.
    void take(ChildResult& result);

private:
    // Shared with the drain threads, which may outlive this when a process that escaped the
    // kill still holds a pipe open.
    std::shared_ptr<Drain> output_;
    std::shared_ptr<Drain> error_;
    UniqueHandle output_thread_;
    UniqueHandle error_thread_;
    UniqueHandle feed_thread_;
};

}  // namespace platform::windows
