#include "support/bound_user.hpp"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/path.hpp"

namespace selftest {
namespace {

namespace fs = std::filesystem;

std::system_error system_error(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

// Work that has not ended by then never will: a walk going round in circles.
constexpr auto CHILD_LIMIT = std::chrono::seconds(120);

// The whole of what the child writes to either pipe, read side by side so neither fills;
// false, with both closed, when the child has not closed them by the limit.
bool drain(int result_fd, int stderr_fd, BoundRun& run) {
    const auto deadline = std::chrono::steady_clock::now() + CHILD_LIMIT;
    pollfd fds[] = {{result_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}};
    std::string* into[] = {&run.result, &run.stderr_bytes};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            for (const pollfd& fd : fds) {
                if (fd.fd >= 0) ::close(fd.fd);
            }
            return false;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw system_error("waiting for the bound child's output");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            into[i]->append(buffer, static_cast<std::size_t>(got));
        }
    }
    return true;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

// In the forked child: becomes the user, runs the work, hands back its result, and ends
// without running this process's exit handlers, which belong to the parent.
[[noreturn]] void child(int result_fd, int stderr_fd, bool as_other_user, unsigned user, unsigned group,
                        const fs::path& directory, const std::function<std::string()>& work) {
    std::string result;
    if (::dup2(stderr_fd, STDERR_FILENO) < 0) {
        result = "threw: redirecting standard error";
    } else if (as_other_user &&
               (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0)) {
        result = std::string("threw: becoming the user nobody: ") + std::strerror(errno);
    } else if (::chdir(directory.c_str()) != 0) {
        // The parent's working directory may be closed to the user.
        result = std::string("threw: entering ") + directory.string() + ": " + std::strerror(errno);
    } else {
        try {
            result = work();
        } catch (const std::exception& error) {
            result = std::string("threw: ") + error.what();
        }
    }
    std::cerr.flush();
    std::cout.flush();
    std::fflush(nullptr);
    write_all(result_fd, result);
    ::_exit(0);
}

}  // namespace

WherePermissionsBind::WherePermissionsBind() {
    fs::path base = platform::temp_directory();
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) {
            unavailable_ = "there is no user nobody to become, and as root nothing stops a removal";
            return;
        }
        as_other_user_ = true;
        user_ = nobody->pw_uid;
        group_ = nobody->pw_gid;
        // The tests' own temporary directory may lie in a folder closed to others (the test
        // script makes a private one), so the user's directory is made where anyone may reach.
        base = "/tmp";
    }
    std::string pattern = platform::utf8_of(base / "selftest-bound.XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw system_error("creating a directory in " + base.string());
    path_ = pattern;
    if (as_other_user_ && ::chown(pattern.c_str(), user_, group_) != 0) {
        const std::system_error error = system_error("handing " + pattern + " to the user nobody");
        std::error_code ignored;
        fs::remove(path_, ignored);
        throw error;
    }
}

WherePermissionsBind::~WherePermissionsBind() {
    if (path_.empty()) return;
    // A destructor cannot throw; a leftover directory still fails the test that made it.
    if (const std::error_code error = platform::remove_tree(path_)) {
        ADD_FAILURE() << "removing " << platform::utf8_of(path_) << ": " << error.message();
    }
}

BoundRun WherePermissionsBind::run(const std::function<std::string()>& work) {
    int result_pipe[2];
    int stderr_pipe[2];
    if (::pipe(result_pipe) != 0) throw system_error("making a pipe for the bound child");
    if (::pipe(stderr_pipe) != 0) {
        const std::system_error error = system_error("making a pipe for the bound child");
        ::close(result_pipe[0]);
        ::close(result_pipe[1]);
        throw error;
    }
    // Nothing written before the fork may be written twice.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(result_pipe[0]);
        ::close(stderr_pipe[0]);
        child(result_pipe[1], stderr_pipe[1], as_other_user_, user_, group_, path_, work);
    }
    const int fork_errno = errno;
    ::close(result_pipe[1]);
    ::close(stderr_pipe[1]);
    if (pid < 0) {
        ::close(result_pipe[0]);
        ::close(stderr_pipe[0]);
        throw std::system_error(fork_errno, std::generic_category(), "starting the bound child");
    }
    BoundRun run;
    const bool ended = drain(result_pipe[0], stderr_pipe[0], run);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw system_error("waiting for the bound child");
    }
    if (!ended)
        throw std::runtime_error("the bound child had not ended after two minutes: " + run.stderr_bytes);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the bound child ended with status " + std::to_string(status) + ": " +
                                 run.stderr_bytes);
    }
    return run;
}

}  // namespace selftest
