#include "platform/exchange.posix.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace platform::posix {

namespace {

constexpr std::size_t CHUNK = 65536;

enum class Flow { going, ended, over };

// Takes one read's worth, so a child that never stops writing cannot keep us from the
// deadline. An output ends at end of file, or at a read error, in which case what was
// read so far stands. Never lets `into` grow past limit: a byte beyond it is Over.
Flow read_some(int fd, char* buffer, std::string& into, bool& got_data, std::size_t limit) {
    const std::size_t room = limit - std::min(limit, into.size());
    const std::size_t want = room < CHUNK ? room + 1 : CHUNK;
    got_data = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, want);
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            into.append(buffer, std::min(got, room));
            got_data = true;
            return got > room ? Flow::over : Flow::going;
        }
        if (n == 0) return Flow::ended;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Flow::going : Flow::ended;
    }
}

// Gives the pipe what it takes in one write. Input ends when all is written, or when the
// child stopped reading (EPIPE), which is the child's choice, not our error.
Flow write_some(int fd, std::string_view bytes, std::size_t& offset) {
    while (offset < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + offset, bytes.size() - offset);
        if (n >= 0) {
            offset += static_cast<std::size_t>(n);
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Flow::going;
        return Flow::ended;
    }
    return offset < bytes.size() ? Flow::going : Flow::ended;
}

// Keeps what a killed child left in the pipe. Bounded, because a process that escaped the
// group could go on writing forever.
void read_leftover(const UniqueFd& fd, char* buffer, std::string& into, std::size_t limit) {
    if (!fd.is_open()) return;
    bool got_data = true;
    for (int reads = 0; reads < 64 && got_data; ++reads) {
        if (read_some(fd.get(), buffer, into, got_data, limit) != Flow::going) return;
    }
}

bool ready(const pollfd* entry) { return entry != nullptr && entry->revents != 0; }

}  // namespace

pollfd* PollSet::watch(const UniqueFd& fd, short events) {
    if (!fd.is_open()) return nullptr;
    fds_[count_] = pollfd{fd.get(), events, 0};
    return &fds_[count_++];
}

int PollSet::wait(int timeout) { return ::poll(fds_.data(), count_, timeout); }

PipeExchange::PipeExchange(UniqueFd& input, UniqueFd& output, UniqueFd& error, std::string_view input_bytes,
                           std::size_t output_limit, std::optional<std::size_t> stdout_limit)
    : input_(input),
      output_(output),
      error_(error),
      input_bytes_(input_bytes),
      output_limit_(output_limit),
      stdout_limit_(stdout_limit),
      buffer_(new char[CHUNK]) {}

void PipeExchange::watch(PollSet& polls) {
    input_poll_ = polls.watch(input_, POLLOUT);
    output_poll_ = polls.watch(output_, POLLIN);
    error_poll_ = polls.watch(error_, POLLIN);
}

std::optional<ChildOutput> PipeExchange::exchange(ChildResult& result) {
    bool got_data = false;
    if (ready(input_poll_) && write_some(input_.get(), input_bytes_, written_) == Flow::ended) input_.reset();
    std::optional<ChildOutput> over;
    if (ready(output_poll_)) {
        const Flow flow =
            read_some(output_.get(), buffer_.get(), result.stdout_bytes, got_data, output_limit_);
        if (flow == Flow::over) over = ChildOutput::standard_output;
        if (flow == Flow::ended || (stdout_limit_ && result.stdout_bytes.size() >= *stdout_limit_))
            output_.reset();
    }
    if (ready(error_poll_)) {
        const Flow flow =
            read_some(error_.get(), buffer_.get(), result.stderr_bytes, got_data, output_limit_);
        if (flow == Flow::over && !over) over = ChildOutput::standard_error;
        if (flow == Flow::ended) error_.reset();
    }
    input_poll_ = output_poll_ = error_poll_ = nullptr;
    return over;
}

void PipeExchange::read_leftovers(ChildResult& result) {
    read_leftover(output_, buffer_.get(), result.stdout_bytes, output_limit_);
    read_leftover(error_, buffer_.get(), result.stderr_bytes, output_limit_);
}

}  // namespace platform::posix
