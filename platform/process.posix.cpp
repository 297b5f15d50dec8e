#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/children.hpp"
#include "platform/deadline.hpp"
#include "platform/environment.hpp"
#include "platform/fd.posix.hpp"
#include "platform/holds_nul.hpp"

extern char** environ;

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

std::error_code set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
    return {};
}

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with the changes applied: a changed name takes the place
// of its first inherited entry, new names go to the end.
std::error_code build_environment(const std::vector<EnvChange>& changes, std::vector<std::string>& out) {
    std::vector<const EnvChange*> last;  // the change that counts, per name, in first-seen order
    for (const EnvChange& change : changes) {
        if (change.name.empty() || change.name.find('=') != std::string::npos || holds_nul(change.name) ||
            (change.value && holds_nul(*change.value)))
            return std::make_error_code(std::errc::invalid_argument);
        auto same = std::find_if(last.begin(), last.end(), [&](const EnvChange* seen) {
            return env_names_equal(seen->name, change.name);
        });
        if (same == last.end()) {
            last.push_back(&change);
        } else {
            *same = &change;
        }
    }

    std::vector<bool> placed(last.size(), false);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = entry_name(text);
        auto changed = std::find_if(last.begin(), last.end(), [&](const EnvChange* change) {
            return env_names_equal(change->name, name);
        });
        if (changed == last.end()) {
            out.emplace_back(text);
            continue;
        }
        const auto index = static_cast<std::size_t>(changed - last.begin());
        if (!placed[index] && (*changed)->value) out.push_back((*changed)->name + '=' + *(*changed)->value);
        placed[index] = true;
    }
    for (std::size_t i = 0; i < last.size(); ++i) {
        if (!placed[i] && last[i]->value) out.push_back(last[i]->name + '=' + *last[i]->value);
    }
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

    // The child starts with SIGPIPE at its default even though we ignore it, with no
    // blocked signals, and leads its own process group so a timeout reaches its children.
    int configure() {
        if (!ok_) return ENOMEM;
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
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

bool is_listed(const std::vector<RunningChild>& running, pid_t pid) {
    return std::any_of(running.begin(), running.end(), [&](const RunningChild& child) {
        return child.id == static_cast<std::uint64_t>(pid);
    });
}

// The parent of a process, from its stat line ("pid (name) state ppid ..."); the name
// may hold spaces and parentheses, so the fields are counted from the last ')'.
std::optional<pid_t> parent_of(const char* pid_text) {
    const std::string path = std::string("/proc/") + pid_text + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char line[512];
    const ssize_t n = ::read(fd, line, sizeof line - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    const std::string_view text(line, static_cast<std::size_t>(n));
    const std::size_t close_paren = text.rfind(')');
    // ") S 1234 ...": the state, then the parent.
    if (close_paren == std::string_view::npos || close_paren + 4 >= text.size()) return std::nullopt;
    const std::string_view rest = text.substr(close_paren + 4);
    pid_t parent = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (error != std::errc{}) return std::nullopt;
    return parent;
}

// Every child of this process: since it is a subreaper, also what tools left behind when
// they ended.
std::vector<pid_t> our_children() {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        if (parent_of(entry->d_name) == self) found.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    ::closedir(proc);
    return found;
}

// Ends a process and the group it leads, if it leads one. A process that left its group is
// still reached by its id, and a group it left behind by the group's id.
void end_process_and_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Held by whoever reaps processes that no run_child is running, so a process seen unlisted
// can never be reaped by another thread, and its id reused, before it is ended.
std::mutex STRAYS_MUTEX;

// Ends every process left behind, with its group, and reaps it; what those leave behind
// comes back to us when they end, so this goes on until none is left. Bounded, because a
// process could go on forking for as long as we go on killing. The list is held only to
// look: the waits happen without it.
void end_orphans() {
    constexpr int MAX_ROUNDS = 1000;
    const std::lock_guard strays(STRAYS_MUTEX);
    for (int round = 0; round < MAX_ROUNDS; ++round) {
        std::vector<pid_t> left = our_children();
        children().while_held([&](const std::vector<RunningChild>& running) {
            std::erase_if(left, [&](pid_t pid) { return is_listed(running, pid); });
        });
        if (left.empty()) return;
        for (const pid_t pid : left) end_process_and_group(pid);
        for (const pid_t pid : left) {
            int raw = 0;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

// Reaps what ended among the processes left behind, so they do not pile up as zombies
// during a long run. A child that a run_child still waits for ends the look: its status
// is that run_child's to take. Never waits; skipped while the strays are being ended.
void reap_orphans() {
    const std::unique_lock strays(STRAYS_MUTEX, std::try_to_lock);
    if (!strays.owns_lock()) return;
    children().while_held([](const std::vector<RunningChild>& running) {
        for (;;) {
            siginfo_t info{};
            // WNOWAIT only looks, so a child of a run_child is left as it is.
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
            if (is_listed(running, info.si_pid)) return;
            int raw = 0;
            if (::waitpid(info.si_pid, &raw, WNOHANG) <= 0) return;
        }
    });
}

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
    void end() const { end_process_and_group(pid_); }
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
        if (reaped_) reap_orphans();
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
void end_leftovers() { end_orphans(); }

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

enum class Flow { Going, Ended, Over };

// Takes one read's worth, so a child that never stops writing cannot keep us from the
// deadline. An output ends at end of file, or at a read error, in which case what was
// read so far stands. Never lets `into` grow past limit: a byte beyond it is Over.
Flow read_some(int fd, std::string& into, bool& got_data, std::size_t limit = SIZE_MAX) {
    // On the heap: a worker's stack may be small, and the chunk is large for speed.
    constexpr std::size_t CHUNK = 65536;
    thread_local const std::unique_ptr<char[]> buffer(new char[CHUNK]);
    const std::size_t room = limit - std::min(limit, into.size());
    const std::size_t want = room < CHUNK ? room + 1 : CHUNK;
    got_data = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), want);
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            into.append(buffer.get(), std::min(got, room));
            got_data = true;
            return got > room ? Flow::Over : Flow::Going;
        }
        if (n == 0) return Flow::Ended;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Flow::Going : Flow::Ended;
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
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Flow::Going;
        return Flow::Ended;
    }
    return offset < bytes.size() ? Flow::Going : Flow::Ended;
}

// Keeps what a killed child left in the pipe. Bounded, because a process that escaped the
// group could go on writing forever.
void read_leftover(const UniqueFd& fd, std::string& into, std::size_t limit) {
    if (!fd.is_open()) return;
    bool got_data = true;
    for (int reads = 0; reads < 64 && got_data; ++reads) {
        if (read_some(fd.get(), into, got_data, limit) != Flow::Going) return;
    }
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

void end_child_tree(const RunningChild& child) { end_process_and_group(static_cast<pid_t>(child.id)); }

void end_strays_now() {
    for (const pid_t pid : our_children()) end_process_and_group(pid);
}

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
    if (auto ec = build_environment(request.env_changes, env_strings)) return ec;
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

    std::size_t written = 0;
    int raw_status = 0;
    const std::size_t output_limit = request.output_limit.value_or(SIZE_MAX);
    // The child, its group and all it started end now, and its status is taken.
    auto end_child = [&]() -> std::error_code {
        child.end();
        if (!child.reap(raw_status)) return last_error();
        end_leftovers();
        return {};
    };
    while (in.write.is_open() || out.read.is_open() || err.read.is_open() || !child.reaped()) {
        const bool stopped = request.stop.stop_requested();
        if (stopped || deadline.passed()) {
            const bool output_held = child.ended();
            if (auto ec = end_child()) return ec;
            if (stopped) return std::make_error_code(std::errc::interrupted);
            read_leftover(out.read, result.stdout_bytes, output_limit);
            read_leftover(err.read, result.stderr_bytes, output_limit);
            result.status = to_exit_status(raw_status);
            result.timed_out = true;
            result.output_held = output_held;
            return {};
        }

        const bool outputs_done = !out.read.is_open() && !err.read.is_open();
        const bool awaiting_end = outputs_done && !child.reaped();
        if (awaiting_end && !pidfd.is_open() && !deadline.limited() && !in.write.is_open() && !on_stop) {
            // Nothing left to exchange and no limit: a plain blocking wait will do.
            if (!child.reap(raw_status, request.end_leftovers)) return last_error();
            continue;
        }

        std::array<pollfd, 5> fds{};
        std::size_t count = 0;
        auto watch = [&](const UniqueFd& fd, short events) -> pollfd* {
            if (!fd.is_open()) return nullptr;
            fds[count] = pollfd{fd.get(), events, 0};
            return &fds[count++];
        };
        pollfd* in_poll = watch(in.write, POLLOUT);
        pollfd* out_poll = watch(out.read, POLLIN);
        pollfd* err_poll = watch(err.read, POLLIN);
        // Reap only after both outputs ended, so the group id stays ours until then.
        pollfd* child_poll = awaiting_end ? watch(pidfd, POLLIN) : nullptr;
        (void)watch(wake_read, POLLIN);

        int timeout = deadline.wait_milliseconds(-1, INT_MAX);
        if (awaiting_end && !pidfd.is_open()) {
            // No descriptor to wake on the child's end: look again every few milliseconds.
            const int tick = 10;
            timeout = timeout < 0 ? tick : std::min(timeout, tick);
        }
        if (::poll(fds.data(), count, timeout) < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }

        // A stop is taken at the top of the loop.
        if (request.stop.stop_requested()) continue;

        bool got_data = false;
        if (in_poll != nullptr && in_poll->revents != 0 &&
            write_some(in.write.get(), request.stdin_bytes, written) == Flow::Ended)
            in.write.reset();
        std::optional<ChildOutput> over;
        if (out_poll != nullptr && out_poll->revents != 0) {
            const Flow flow = read_some(out.read.get(), result.stdout_bytes, got_data, output_limit);
            if (flow == Flow::Over) over = ChildOutput::standard_output;
            if (flow == Flow::Ended || (stdout_limit && result.stdout_bytes.size() >= *stdout_limit))
                out.read.reset();
        }
        if (err_poll != nullptr && err_poll->revents != 0) {
            const Flow flow = read_some(err.read.get(), result.stderr_bytes, got_data, output_limit);
            if (flow == Flow::Over && !over) over = ChildOutput::standard_error;
            if (flow == Flow::Ended) err.read.reset();
        }
        if (over) {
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
        // Once the child is gone nobody reads its input any more.
        if (child.reaped()) in.write.reset();
    }
    // What left the group or the session came back to us when its parent ended.
    if (request.end_leftovers) end_leftovers();
    result.status = to_exit_status(raw_status);
    return {};
}

}  // namespace detail

}  // namespace platform
