#include "platform/orphans.posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/children.hpp"

namespace platform {

namespace {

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

// Held by whoever reaps processes that no run_child is running, so a process seen unlisted
// can never be reaped by another thread, and its id reused, before it is ended.
std::mutex STRAYS_MUTEX;

}  // namespace

void posix::end_process_and_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Bounded, because a process could go on forking for as long as we go on killing. The list
// is held only to look: the waits happen without it.
void posix::end_orphans() {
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

// A child that a run_child still waits for ends the look: its status is that run_child's to
// take.
void posix::reap_orphans() {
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

void detail::end_child_tree(const RunningChild& child) {
    posix::end_process_and_group(static_cast<pid_t>(child.id));
}

void detail::end_strays_now() {
    for (const pid_t pid : our_children()) posix::end_process_and_group(pid);
}

}  // namespace platform
