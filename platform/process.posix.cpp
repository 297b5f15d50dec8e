#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/children.hpp"
#include "platform/deadline.hpp"
#include "platform/environment.hpp"
#include "platform/environment_entries.hpp"
#include "platform/exchange.posix.hpp"
#include "platform/fd.posix.hpp"
#include "platform/holds_nul.hpp"
#include "platform/orphans.posix.hpp"

namespace platform {

namespace {

using detail::holds_nul;
using posix::last_error;
using posix::UniqueFd;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Keeps pipe ends off 0, 1 and 2: the child's dup2 onto the same number would be a
// no-op that leaves close-on-exec set, and one end could overwrite another.
std::error_code lift_above_std(UniqueFd& fd) {
    if (fd.get() > STDERR_FILENO) return {};
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return last_error();
    fd = UniqueFd(moved);
    return {};
}

std::error_code make_pipe(Pipe& out) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
    out.read = UniqueFd(fds[0]);
    out.write = UniqueFd(fds[1]);
    if (auto ec = lift_above_std(out.read)) return ec;
    return lift_above_std(out.write);
}

// A pipe end just made has no status flags but its access mode, which F_SETFL leaves as
// it is, so there is nothing to read back first.
std::error_code set_nonblocking(int fresh_pipe_end) {
    if (::fcntl(fresh_pipe_end, F_SETFL, O_NONBLOCK) != 0) return last_error();
    return {};
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttributes() {
        if (ok_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // The child starts with SIGPIPE and SIGXFSZ at their defaults even though we ignore
    // them, with no blocked signals, and leads its own process group so a timeout reaches
    // its children.
    int configure() {
        if (!ok_) return ENOMEM;
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        sigset_t mask;
        sigemptyset(&mask);
        if (int err = ::posix_spawnattr_setsigdefault(&attr_, &defaults)) return err;
        if (int err = ::posix_spawnattr_setsigmask(&attr_, &mask)) return err;
        if (int err = ::posix_spawnattr_setpgroup(&attr_, 0)) return err;
        return ::posix_spawnattr_setflags(
            &attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    int dup2(int fd, int target) {
        if (!ok_) return ENOMEM;
        return ::posix_spawn_file_actions_adddup2(&actions_, fd, target);
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

using detail::ChildState;
using detail::RunningChild;

int wait_for(pid_t pid, int options, int& raw_status) {
    for (;;) {
        const pid_t got = ::waitpid(pid, &raw_status, options);
        if (got >= 0 || errno != EINTR) return got < 0 ? -1 : (got == pid ? 1 : 0);
    }
}

// Wakes a run_child's wait when the stop is asked for; the waiting thread ends the child.
struct Waker {
    int fd;
    void operator()() const noexcept { (void)!::write(fd, "!", 1); }
};

ExitStatus to_exit_status(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) status.code = static_cast<std::uint32_t>(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
    return status;
}

}  // namespace

std::string describe(const ExitStatus& status) {
    if (status.signal == 0) return "exit status: " + std::to_string(status.code);
    std::string text = "signal: " + std::to_string(status.signal);
    if (const char* abbrev = ::sigabbrev_np(status.signal)) {
        text += " (SIG";
        text += abbrev;
        text += ')';
    }
    return text;
}

namespace {

// One child started with posix_spawn, in a process group of its own, watched through a
// process descriptor where the kernel gives one, and woken on the stop through a pipe.
class PosixChild final : public detail::ChildProcess {
public:
    explicit PosixChild(const detail::ChildReading& reading) : reading_(reading) {}
    // What the children of ours that were not listed left as zombies goes once this one's
    // status is taken; the list is no longer held here.
    ~PosixChild() override {
        if (reaped_) posix::reap_orphans();
    }
    PosixChild(const PosixChild&) = delete;
    PosixChild& operator=(const PosixChild&) = delete;

    std::error_code start(const ChildSpec& request, RunningChild& listed) override {
        const std::string program = request.program.native();
        if (holds_nul(program) || std::any_of(request.args.begin(), request.args.end(), holds_nul))
            return std::make_error_code(std::errc::invalid_argument);
        std::vector<std::string> argv_strings;
        argv_strings.reserve(request.args.size() + 1);
        argv_strings.push_back(program);
        argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
        std::vector<std::string> env_strings;
        if (auto ec = detail::child_environment(request.env_changes, env_strings)) return ec;
        std::vector<char*> argv = pointers_to(argv_strings);
        std::vector<char*> envp = pointers_to(env_strings);

        Pipe in, out, err;
        if (auto ec = make_pipe(in)) return ec;
        if (auto ec = make_pipe(out)) return ec;
        if (auto ec = make_pipe(err)) return ec;

        // Only our ends: the child gets ordinary blocking pipes.
        for (int fd : {in.write.get(), out.read.get(), err.read.get()}) {
            if (auto ec = set_nonblocking(fd)) return ec;
        }

        SpawnAttributes attributes;
        if (int e = attributes.configure()) return {e, std::system_category()};
        FileActions actions;
        for (auto [fd, target] :
             {std::pair{in.read.get(), STDIN_FILENO}, std::pair{out.write.get(), STDOUT_FILENO},
              std::pair{err.write.get(), STDERR_FILENO}}) {
            if (int e = actions.dup2(fd, target)) return {e, std::system_category()};
        }

        // Set up before the start, so a stop that comes at any moment after the list's check
        // wakes the wait.
        stop_ = request.stop;
        if (stop_.stop_possible()) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return last_error();
            wake_read_ = UniqueFd(fds[0]);
            wake_write_ = UniqueFd(fds[1]);
            on_stop_.emplace(stop_, Waker{wake_write_.get()});
        }

        // posix_spawn takes a bare name as a file in the working directory; only posix_spawnp
        // searches PATH, which could start another file than the one the caller checked.
        const auto spawn = request.search_path ? ::posix_spawnp : ::posix_spawn;
        if (int e = spawn(&pid_, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data()))
            return {e, std::system_category()};
        listed.id = static_cast<std::uint64_t>(pid_);

        // Our copies of the child's ends would keep its outputs from ever reaching EOF.
        in.read.reset();
        out.write.reset();
        err.write.reset();
        input_ = std::move(in.write);
        output_ = std::move(out.read);
        error_ = std::move(err.read);

        // Without a process descriptor a deadline is kept by polling for the child's end.
        // (glibc 2.36 declares pidfd_open without C linkage, hence the raw system call.)
        pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));

        if (request.stdin_bytes.empty()) input_.reset();
        exchange_.emplace(input_, output_, error_, request.stdin_bytes,
                          request.output_limit.value_or(SIZE_MAX), reading_.stdout_limit);
        return {};
    }

    std::error_code wait(const Deadline& deadline, ChildState& state) override {
        // Reap only after both outputs ended, so the group id stays ours until then.
        const bool awaiting_end = !exchange_->outputs_open();
        if (awaiting_end && !pidfd_.is_open() && !deadline.limited() && !exchange_->input_open() &&
            !on_stop_) {
            // Nothing left to exchange and no limit: a plain blocking wait will do.
            if (!wait_for_end()) return last_error();
            state.ended = true;
            state.outputs_closed = true;
            return {};
        }

        posix::PollSet polls;
        exchange_->watch(polls);
        pollfd* child_poll = awaiting_end ? polls.watch(pidfd_, POLLIN) : nullptr;
        (void)polls.watch(wake_read_, POLLIN);

        int timeout = deadline.wait_milliseconds(-1, INT_MAX);
        if (awaiting_end && !pidfd_.is_open()) {
            // No descriptor to wake on the child's end: look again every few milliseconds.
            const int tick = 10;
            timeout = timeout < 0 ? tick : std::min(timeout, tick);
        }
        if (polls.wait(timeout) < 0) return errno == EINTR ? std::error_code() : last_error();

        // A stop is the loop's to take before anything more is exchanged.
        if (stop_.stop_requested()) return {};

        state.over_limit = exchange_->exchange(outputs_);
        if (state.over_limit) return {};
        if (awaiting_end && (child_poll == nullptr || child_poll->revents != 0)) state.ended = ended();
        state.outputs_closed = !exchange_->outputs_open();
        return {};
    }

    // Its id, and its group's, stay ours until its status is taken.
    bool ended() override {
        if (reaped_) return true;
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }

    // The child itself too: one that moved to another group is still ours to end.
    std::error_code end() override {
        posix::end_process_and_group(pid_);
        return wait_for_end() ? std::error_code() : last_error();
    }

    // What stayed in the child's group is reached through the group's id, still ours; what
    // left the group or the session came back to us when its parent ended.
    void end_leftovers() override {
        ::kill(-pid_, SIGKILL);
        posix::end_orphans();
    }

    std::error_code take_status(ExitStatus& status, bool& taken) override {
        int raw = 0;
        const int got = wait_for(pid_, WNOHANG, raw);
        if (got < 0) return last_error();
        taken = reaped_ = got == 1;
        if (taken) status = to_exit_status(raw);
        return {};
    }

    void keep_leftover_output() override { exchange_->read_leftovers(outputs_); }

    void take_outputs(ChildResult& result) override {
        result.stdout_bytes = std::move(outputs_.stdout_bytes);
        result.stderr_bytes = std::move(outputs_.stderr_bytes);
    }

private:
    // Waits, without taking the status, until the child has ended; false with errno set when
    // waiting fails.
    bool wait_for_end() const {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }

    detail::ChildReading reading_;
    std::stop_token stop_;
    pid_t pid_ = 0;
    bool reaped_ = false;
    UniqueFd input_;
    UniqueFd output_;
    UniqueFd error_;
    UniqueFd pidfd_;
    // Declared before the callback that writes to it, so the callback is gone before it closes.
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::optional<std::stop_callback<Waker>> on_stop_;
    ChildResult outputs_;  // the bytes read so far
    std::optional<posix::PipeExchange> exchange_;
};

}  // namespace

std::unique_ptr<detail::ChildProcess> detail::make_child_process(const ChildReading& reading) {
    // Feeding a child that quit must come back as EPIPE, not kill us.
    prepare_process();
    return std::make_unique<PosixChild>(reading);
}

}  // namespace platform
