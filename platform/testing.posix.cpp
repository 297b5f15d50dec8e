/*
 * Reads the state of processes, descriptors and signals from the kernel, largely through /proc,
 * and sets up conditions that tests need: held descriptors, detached forks, deep trees, special
 * files. Most calls stand alone, but two pairs keep state between them. limit_open_handles stores
 * the descriptors it opens in FILLERS until restore_open_handle_limit closes them, and a
 * StderrPipe redirects standard error from its construction to its destruction. Descriptor
 * numbers, the descriptor limit and the working directory belong to the whole process, so changes
 * to them reach every thread.
 */
#include "platform/testing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fd.posix.hpp"
#include "platform/files.hpp"
#include "platform/inherited_descriptors.posix.hpp"

namespace platform {

std::size_t open_handle_count() {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        // The iterator leaves out "." and "..", so each entry is a descriptor. With 0, 1 and 2
        // open the listing itself takes 3, the count reaches 4 and the result is 3.
        ++count;
    }
    // The listing holds one descriptor of its own while it runs.
    return count == 0 ? 0 : count - 1;
}

std::error_code wait_for_child(std::uint64_t pid, bool reap) {
    siginfo_t info{};
    // Without WNOHANG this blocks until the child ends. WNOWAIT leaves the child waitable, so a
    // later wait still finds it. A signal handler can interrupt the call with EINTR, which says
    // nothing about the child, so it is made again.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | (reap ? 0 : WNOWAIT)) != 0) {
        if (errno != EINTR) return posix::last_error();
    }
    return {};
}

// Opened without O_CLOEXEC, unlike the other uses of /dev/null here, because it has to survive
// exec in a child.
int open_inheritable_descriptor() { return ::open("/dev/null", O_RDONLY); }

void close_inheritable_descriptor(int descriptor) { ::close(descriptor); }

std::error_code keep_descriptors_from_children_one_by_one() {
    posix::mark_inherited_descriptors_by_listing();
    return {};
}

bool has_unreaped_children() {
    siginfo_t info{};
    // WNOWAIT leaves a found child as it is: this only looks.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    // With WNOHANG, waitid also returns 0 when children exist but none has ended; si_pid, zero
    // from the start, then stays 0. With no children at all it fails, which gives false above.
    return info.si_pid != 0;
}

bool process_running(std::uint64_t pid) {
    // read_file, not a stream: its descriptor is close-on-exec, so no child gets it.
    std::string line;
    if (read_file("/proc/" + std::to_string(pid) + "/stat", line)) return false;
    // "pid (name) state ...": the name may hold anything, so the state follows the last ')'.
    const std::size_t close_paren = line.rfind(')');
    // In "7 (a) b) S 1" the last ')' is at index 7 and the state at 9; the first ')' would have
    // given 'b'.
    if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return false;
    const char state = line[close_paren + 2];
    // Z is a zombie, ended but not yet waited for, and X is dead. Any other state counts as
    // running, a stopped process included.
    return state != 'Z' && state != 'X';
}

std::error_code end_process(std::uint64_t pid) {
    // `pid` must name a single process: kill takes 0 as the caller's whole process group. Success
    // means only that the signal was sent, and a zombie accepts it too.
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return {errno, std::generic_category()};
    return {};
}

std::optional<std::uint64_t> peak_memory_of_children() {
    rusage usage{};
    // The figure is the largest single process, not a sum, and it never falls: a small child after
    // a big one leaves it as it was. A value of 2048 becomes 2097152 bytes.
    if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) return std::nullopt;
    // Linux counts it in KiB.
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

std::error_code current_thread_name(std::string& name) {
    char buffer[16];  // the 15 bytes the kernel keeps, and the end
    // The pthread calls return their error number instead of setting errno.
    if (const int error = ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer)) {
        return {error, std::generic_category()};
    }
    name = buffer;
    return {};
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

std::vector<std::string> inherited_descriptors() {
    std::vector<int> numbers;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            int number = 0;
            // "." and ".." do not parse as numbers and so drop out.
            const std::string_view name(entry->d_name);
            // The listing's own descriptor came with nothing.
            if (std::from_chars(name.data(), name.data() + name.size(), number).ec == std::errc() &&
                number != ::dirfd(dir))
                numbers.push_back(number);
        }
        ::closedir(dir);
    }
    // Sorted as numbers before they become text, since as strings "10" would come before "2".
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::string> found;
    for (const int number : numbers) found.push_back(std::to_string(number));
    return found;
}

void leave_process_holding_stdio(const EnvChange&) {
    if (::fork() == 0) {
        // pause returns after each handled signal, so the loop goes back to waiting. The copy
        // never gets back into the caller's code.
        for (;;) ::pause();
    }
}

std::error_code fork_into_own_session(const std::function<void()>& setup, const std::function<void()>& body,
                                      bool keep_standard_streams) {
    // The caller goes on only once the fork has run setup, so a test never misses it.
    int gate[2];
    if (::pipe(gate) != 0) return posix::last_error();
    if (::fork() != 0) {
        ::close(gate[1]);
        // No byte is ever sent: the read ends when the fork's write end closes, after setup or
        // because the fork died. Our own copy of that end has to be closed first, or the read
        // would wait for ever.
        char byte = 0;
        (void)!::read(gate[0], &byte, 1);
        ::close(gate[0]);
        return {};
    }
    ::close(gate[0]);
    ::setsid();
    // Runs inside the new session but still with the original standard streams, which are replaced
    // only afterwards.
    setup();
    if (!keep_standard_streams) {
        const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd <= 2 && null_device >= 0; ++fd) ::dup2(null_device, fd);
    }
    ::close(gate[1]);
    body();
    // _Exit skips exit handlers, static destructors and the flushing of stdio buffers, all copied
    // from the parent, whose buffered output could otherwise appear twice.
    std::_Exit(0);
}

std::error_code join_parent_process_group() {
    const pid_t group = ::getpgid(::getppid());
    // The first 0 means the calling process. The kernel refuses a group that belongs to another
    // session.
    if (group < 0 || ::setpgid(0, group) != 0) return posix::last_error();
    return {};
}

std::error_code send_stop_request(StopRequest request) {
    // What the parent does with the request is what the caller watches, so a refused kill
    // needs no report of its own.
    const pid_t parent = ::getppid();
    switch (request) {
    case StopRequest::interrupt: ::kill(parent, SIGINT); break;
    case StopRequest::terminate: ::kill(parent, SIGTERM); break;
    case StopRequest::hangup: ::kill(parent, SIGHUP); break;
    // kill takes a negative number as a process group: group 500 is addressed as -500. This
    // process gets the signal too if it is in that group.
    case StopRequest::interrupt_group: ::kill(-::getpgid(parent), SIGINT); break;
    case StopRequest::user1: ::kill(parent, SIGUSR1); break;
    case StopRequest::user2: ::kill(parent, SIGUSR2); break;
    case StopRequest::alarm: ::kill(parent, SIGALRM); break;
    case StopRequest::virtual_alarm: ::kill(parent, SIGVTALRM); break;
    case StopRequest::io: ::kill(parent, SIGIO); break;
    case StopRequest::power: ::kill(parent, SIGPWR); break;
    case StopRequest::cpu_limit: ::kill(parent, SIGXCPU); break;
    }
    return {};
}

std::error_code signal_sets(std::uint64_t pid, SignalSets& sets) {
    std::string status;
    if (const std::error_code error = read_file("/proc/" + std::to_string(pid) + "/status", status))
        return error;
    const auto field = [&](std::string_view name, std::uint64_t& out) {
        // The leading newline ties the match to the start of a line, so the name cannot match
        // inside another field.
        const std::size_t at = status.find("\n" + std::string(name) + ":\t");
        if (at == std::string::npos) return false;
        // The 3 skips the newline, the colon and the tab. The value is hexadecimal without a
        // prefix: 0000000000001000 has bit 12 set, which is signal 13, SIGPIPE.
        const char* start = status.data() + at + name.size() + 3;
        return std::from_chars(start, status.data() + status.size(), out, 16).ec == std::errc();
    };
    // Fields are stored one after another, so after a failure some of `sets` may already be
    // filled.
    if (!field("SigBlk", sets.blocked) || !field("SigIgn", sets.ignored) || !field("SigCgt", sets.caught))
        return std::make_error_code(std::errc::protocol_error);
    return {};
}

std::error_code send_terminate(std::uint64_t pid) {
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return posix::last_error();
    return {};
}

std::uint64_t parent_process_id(std::uint64_t pid) {
    std::string line;
    if (read_file("/proc/" + std::to_string(pid) + "/stat", line)) return 0;
    // "pid (name) state ppid ...": the name may hold anything, so the fields follow the last ')'.
    const std::size_t close_paren = line.rfind(')');
    // In "7 (a) S 42" the last ')' is at index 4 and the parent's number starts at 8, four further
    // on.
    if (close_paren == std::string::npos || close_paren + 4 >= line.size()) return 0;
    std::uint64_t parent = 0;
    (void)std::from_chars(line.data() + close_paren + 4, line.data() + line.size(), parent);
    return parent;
}

void make_directory_chain(const std::filesystem::path& root, std::size_t depth) {
    // A call names at most 4096 bytes, so each level is made from inside the one above.
    std::error_code ec;
    const std::filesystem::path start = std::filesystem::current_path(ec);
    if (ec) return;
    std::filesystem::current_path(root, ec);
    for (std::size_t made = 0; !ec && made < depth; ++made) {
        std::filesystem::create_directory("d", ec);
        // create_directory reports no error for a directory that already exists, so an existing
        // "d" is entered like a new one.
        if (!ec) std::filesystem::current_path("d", ec);
    }
    // Done even after a failed level, so that the process returns to where it started.
    std::filesystem::current_path(start, ec);
}

std::error_code make_fifo(const std::filesystem::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) return posix::last_error();
    return {};
}

namespace {

// What limit_open_handles took, to be freed again.
std::vector<int> FILLERS;

}  // namespace

std::error_code limit_open_handles(std::size_t more, std::uint64_t& previous) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return posix::last_error();
    // The standard three count as taken even if one is closed, so the limit never falls below
    // them.
    int highest = 2;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        int fd = 0;
        const std::string name = it->path().filename().string();
        std::from_chars(name.data(), name.data() + name.size(), fd);
        highest = std::max(highest, fd);  // the listing's own descriptor too: it is filled below
    }
    if (error) return error;
    // Each open takes the lowest free number, so the gaps fill from the bottom up.
    for (;;) {
        // With 0, 1, 2 and 5 open, the fillers take 3 and 4; the next open gets 6, which is past
        // the highest and is closed again.
        const int filler = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (filler < 0) {
            // Read before the closes below, which could change errno.
            const std::error_code failed = posix::last_error();
            for (const int taken : FILLERS) ::close(taken);
            FILLERS.clear();
            return failed;
        }
        if (filler > highest) {
            ::close(filler);
            break;
        }
        FILLERS.push_back(filler);
    }
    previous = limit.rlim_cur;
    // The limit is one more than the highest number allowed. With 5 as the highest and `more` 2 it
    // becomes 8, leaving 6 and 7 free.
    limit.rlim_cur = static_cast<rlim_t>(highest) + 1 + more;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return posix::last_error();
    return {};
}

void restore_open_handle_limit(std::uint64_t previous) {
    for (const int filler : FILLERS) ::close(filler);
    FILLERS.clear();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // Only the soft limit was lowered, so raising it again within the untouched hard limit needs
    // no privilege.
    limit.rlim_cur = static_cast<rlim_t>(previous);
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::error_code bind_mount(const std::filesystem::path& source, const std::filesystem::path& target) {
    // Without MS_REC, mounts below `source` do not appear under `target`.
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return posix::last_error();
    return {};
}

std::error_code make_socket(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& name = path.native();
    // The terminating zero has to fit as well, so a name exactly as long as sun_path is refused.
    if (name.size() >= sizeof address.sun_path) return std::make_error_code(std::errc::filename_too_long);
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    // The name stays once the socket is closed; that is all a tree walk meets.
    const posix::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.is_open()) return posix::last_error();
    // bind is what creates the name in the file system, and it fails if something is already
    // there.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return posix::last_error();
    return {};
}

std::error_code make_directory_link(const std::filesystem::path& link, const std::filesystem::path& target) {
    std::error_code error;
    // The library takes the target first. It is stored as given, so a relative target is resolved
    // from the link's own directory.
    std::filesystem::create_directory_symlink(target, link, error);
    return error;
}

std::error_code make_file_link(const std::filesystem::path& link, const std::filesystem::path& target) {
    std::error_code error;
    std::filesystem::create_symlink(target, link, error);
    return error;
}

StderrPipe::StderrPipe() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::system_error(errno, std::system_category(), "pipe");
    read_ = static_cast<std::uintptr_t>(ends[0]);
    write_ = static_cast<std::uintptr_t>(ends[1]);
    // Saved before dup2 replaces descriptor 2, as the original would otherwise be lost.
    saved_ = static_cast<std::uintptr_t>(::dup(STDERR_FILENO));
    (void)::dup2(ends[1], STDERR_FILENO);
}

// Standard error is restored before the pipe closes. Bytes not yet drained are lost with it.
StderrPipe::~StderrPipe() {
    (void)::dup2(static_cast<int>(saved_), STDERR_FILENO);
    ::close(static_cast<int>(saved_));
    ::close(static_cast<int>(read_));
    ::close(static_cast<int>(write_));
}

std::error_code StderrPipe::fill() {
    const int fd = static_cast<int>(write_);
    // Standard error shares this end's waiting: it waits again once the pipe is full.
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return posix::last_error();
    const char zeros[4096] = {};
    // errno is looked at only after a write that did not succeed. A full pipe ends the loop with
    // EAGAIN, the one outcome not treated as an error below.
    while (::write(fd, zeros, sizeof zeros) > 0 || errno == EINTR) {
    }
    std::error_code error;
    if (errno != EAGAIN) error = posix::last_error();
    if (::fcntl(fd, F_SETFL, 0) != 0 && !error) error = posix::last_error();
    return error;
}

std::string StderrPipe::drain() {
    const int fd = static_cast<int>(read_);
    std::string bytes;
    (void)::fcntl(fd, F_SETFL, O_NONBLOCK);
    char chunk[4096];
    // This object holds a write end itself, so an empty pipe never reads as ended; O_NONBLOCK
    // makes that read fail with EAGAIN and the loop stop, instead of waiting.
    for (ssize_t n = 0; (n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR);) {
        if (n > 0) bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace platform
