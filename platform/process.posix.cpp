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
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_wait_hook.hpp"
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

using detail::children;
using detail::RunningChild;

int wait_for(pid_t pid, int options, int& raw_status) {
    for (;;) {
        const pid_t got = ::waitpid(pid, &raw_status, options);
        if (got >= 0 || errno != EINTR) return got < 0 ? -1 : (got == pid ? 1 : 0);
    }
}

// Owns the started child: ends it with its group and reaps it unless the child was reaped
// already, so no early return or exception leaves a zombie or a runaway behind. The child
// stays on the list until it is reaped.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ~ChildGuard() {
        if (reaped_) return;
        end();
        int raw = 0;
        reap(raw);  // nothing more to do when even this fails
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

    // The child itself too: one that moved to another group is still ours to end.
    void end() const { posix::end_process_and_group(pid_); }
    // Blocks until the child ends, then ends what is left of its group if asked. Returns
    // false with errno set when waiting fails.
    bool reap(int& raw_status, bool end_group_first = false) {
        // Waits without reaping, so the list loses the child right as its status is taken.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR) return false;
        }
        if (end_group_first) end_group();
        return try_reap(raw_status) == 1;
    }
    // Reaps the child only when it has ended; returns 1 if reaped, 0 if still running, -1 on failure.
    int try_reap(int& raw_status) {
        int got = 0;
        reaped_ = children().forget_when(static_cast<std::uint64_t>(pid_), [&] {
            got = wait_for(pid_, WNOHANG, raw_status);
            return got == 1;
        });
        if (reaped_) posix::reap_orphans();
        return got;
    }
    bool reaped() const { return reaped_; }
    // Whether the child has ended, its status not yet taken: its id, and its group's, stay
    // ours until then.
    bool ended() const {
        if (reaped_) return true;
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }
    // Ends what is left of the child's group once the child itself has ended.
    void end_group() const { ::kill(-pid_, SIGKILL); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
    bool reaped_ = false;
};

// Ends what the child left behind once it is gone: after a timeout or a stop nothing it
// started may run on, even outside its group.
void end_leftovers() { posix::end_orphans(); }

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

namespace detail {

std::error_code run_child(const ChildSpec& request, std::optional<std::size_t> stdout_limit,
                          ChildResult& result) {
    result = ChildResult{};
    // Feeding a child that quit must come back as EPIPE, not kill us.
    prepare_process();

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

    // Set up before the start, so a stop that comes at any moment after the check below
    // wakes the wait. Declared after what it writes to, so it is gone before that closes.
    UniqueFd wake_read;
    UniqueFd wake_write;
    std::optional<std::stop_callback<Waker>> on_stop;
    if (request.stop.stop_possible()) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return last_error();
        wake_read = UniqueFd(fds[0]);
        wake_write = UniqueFd(fds[1]);
        on_stop.emplace(request.stop, Waker{wake_write.get()});
    }

    // posix_spawn takes a bare name as a file in the working directory; only posix_spawnp
    // searches PATH, which could start another file than the one the caller checked.
    const auto spawn = request.search_path ? ::posix_spawnp : ::posix_spawn;
    pid_t pid = 0;
    if (const std::error_code error =
            children().start(request.stop, [&](RunningChild& started) -> std::error_code {
                if (int e = spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                                  envp.data()))
                    return {e, std::system_category()};
                started.id = static_cast<std::uint64_t>(pid);
                return {};
            }))
        return error;
    const Deadline deadline(request.timeout);
    ChildGuard child(pid);

    // Our copies of the child's ends would keep its outputs from ever reaching EOF.
    in.read.reset();
    out.write.reset();
    err.write.reset();

    // Without a process descriptor a deadline is kept by polling for the child's end.
    // (glibc 2.36 declares pidfd_open without C linkage, hence the raw system call.)
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    if (request.stdin_bytes.empty()) in.write.reset();

    int raw_status = 0;
    posix::PipeExchange pipes(in.write, out.read, err.read, request.stdin_bytes,
                              request.output_limit.value_or(SIZE_MAX), stdout_limit);
    // The child, its group and all it started end now, and its status is taken.
    auto end_child = [&]() -> std::error_code {
        child.end();
        if (!child.reap(raw_status)) return last_error();
        end_leftovers();
        return {};
    };
    while (pipes.input_open() || pipes.outputs_open() || !child.reaped()) {
        const bool stopped = request.stop.stop_requested();
        if (stopped || deadline.passed()) {
            const bool output_held = child.ended();
            if (auto ec = end_child()) return ec;
            if (stopped) return std::make_error_code(std::errc::interrupted);
            pipes.read_leftovers(result);
            result.status = to_exit_status(raw_status);
            result.timed_out = true;
            result.output_held = output_held;
            return {};
        }

        const bool awaiting_end = !pipes.outputs_open() && !child.reaped();
        if (awaiting_end && !pidfd.is_open() && !deadline.limited() && !pipes.input_open() && !on_stop) {
            // Nothing left to exchange and no limit: a plain blocking wait will do.
            if (!child.reap(raw_status, request.end_leftovers)) return last_error();
            detail::child_wait_returned();
            continue;
        }

        posix::PollSet polls;
        pipes.watch(polls);
        // Reap only after both outputs ended, so the group id stays ours until then.
        pollfd* child_poll = awaiting_end ? polls.watch(pidfd, POLLIN) : nullptr;
        (void)polls.watch(wake_read, POLLIN);

        int timeout = deadline.wait_milliseconds(-1, INT_MAX);
        if (awaiting_end && !pidfd.is_open()) {
            // No descriptor to wake on the child's end: look again every few milliseconds.
            const int tick = 10;
            timeout = timeout < 0 ? tick : std::min(timeout, tick);
        }
        const int ready = polls.wait(timeout);
        detail::child_wait_returned();
        if (ready < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }

        // A stop is taken at the top of the loop.
        if (request.stop.stop_requested()) continue;

        if (const std::optional<ChildOutput> over = pipes.exchange(result)) {
            if (auto ec = end_child()) return ec;
            if (request.stop.stop_requested()) return std::make_error_code(std::errc::interrupted);
            result.status = to_exit_status(raw_status);
            result.over_limit = over;
            return {};
        }
        if (awaiting_end && (child_poll == nullptr || child_poll->revents != 0)) {
            // Before its status is taken, while the group's id cannot name anyone else's.
            if (request.end_leftovers && child.ended()) child.end_group();
            if (child.try_reap(raw_status) < 0) return last_error();
        }
        if (child.reaped()) pipes.close_input();
    }
    // What left the group or the session came back to us when its parent ended.
    if (request.end_leftovers) end_leftovers();
    result.status = to_exit_status(raw_status);
    return {};
}

}  // namespace detail

}  // namespace platform
