// The exchange with a running child through its three pipes, as poll finds them ready: its
// input fed and its two outputs drained at the same time, so a chatty child cannot block us.
#pragma once

#include <poll.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.posix.hpp"
#include "platform/process.hpp"

namespace platform::posix {

// The descriptors one poll waits on.
class PollSet {
public:
    // Adds the descriptor, when it is open, to wait for these events; returns its entry, whose
    // revents the poll fills, or null for a closed one.
    pollfd* watch(const UniqueFd& fd, short events);
    // Polls, as ::poll does, with the timeout in milliseconds (negative: none).
    int wait(int timeout);

private:
    // Room for the child's three pipes, its process descriptor and the stop's wake-up.
    std::array<pollfd, 5> fds_{};
    std::size_t count_ = 0;
};

// What goes through our ends of a child's pipes, each set not to block. The ends stay the
// caller's; this closes each once it is done.
class PipeExchange {
public:
    // Each output keeps at most output_limit bytes; stdout closes once at least stdout_limit
    // bytes came, when one is given.
    PipeExchange(UniqueFd& input, UniqueFd& output, UniqueFd& error, std::string_view input_bytes,
                 std::size_t output_limit, std::optional<std::size_t> stdout_limit);

    bool input_open() const { return input_.is_open(); }
    bool outputs_open() const { return output_.is_open() || error_.is_open(); }
    // Once the child is gone nobody reads its input any more.
    void close_input() { input_.reset(); }

    // Adds the ends still open to the poll.
    void watch(PollSet& polls);
    // After the poll: writes what input the pipe takes and reads what each output holds, into
    // the result; an end that is done closes. Returns the output that went past the limit, if
    // one did.
    std::optional<ChildOutput> exchange(ChildResult& result);
    // Keeps what a killed child left in its outputs.
    void read_leftovers(ChildResult& result);

private:
    UniqueFd& input_;
    UniqueFd& output_;
    UniqueFd& error_;
    std::string_view input_bytes_;
    std::size_t written_ = 0;
    std::size_t output_limit_;
    std::optional<std::size_t> stdout_limit_;
    // On the heap: a worker's stack may be small, and the chunk is large for speed.
    std::unique_ptr<char[]> buffer_;
    pollfd* input_poll_ = nullptr;
    pollfd* output_poll_ = nullptr;
    pollfd* error_poll_ = nullptr;
};

}  // namespace platform::posix
