/*
 * Runs a tool once through posix_spawn and gathers what it wrote and how it ended. A caller makes
 * a FreshHome, gives its path to tool_environment, hands the resulting strings to run_hook_check
 * and then asks succeeded about the wait status stored there. The home must outlive the run, since
 * its destructor deletes the directory those variables name. A tool's own failure lands in
 * ToolOutput, while the returned error_code covers pipes, spawning, polling and waiting.
 */
#include "bench/bare_tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace bare {
namespace {

constexpr std::array<std::string_view, 10> TOOL_VARIABLES = {
    "ZARVO_HOME",         "CLAUDE_PLUGIN_ROOT",         "HOME",
    "USERPROFILE",        "ZARVO_OVERRIDE_PKG_VERSION", "ZARVO_TRAMPOLINE_GUARD",
    "BRASK_ECHO_COMMUNE", "BRASK_SESSION_ID",           "BRASK_HANDOFF_CHILD",
    "BRASK_SKIP_RESUME"};

std::error_code last_error() { return {errno, std::system_category()}; }

// Compares the whole name before the first '=', so "HOME=/root" matches and "HOMEBREW=1" does not.
bool set_by_us(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const std::string_view variable : TOOL_VARIABLES) {
        if (name == variable) return true;
    }
    return false;
}

}  // namespace

FreshHome::FreshHome() {
    const char* parent = std::getenv("TMPDIR");
    std::string pattern = parent != nullptr && *parent != '\0' ? parent : "/tmp";
    pattern += "/.tmpXXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real name only once it
    // succeeds.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

FreshHome::~FreshHome() {
    std::error_code ignored;  // a home left behind changes no figure
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> tool_environment(const std::string& home, bool echo) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Inherited values go before ours are appended, so no name appears twice, and
        // BRASK_ECHO_COMMUNE stays absent when echo is false even if this process has it.
        if (!set_by_us(*entry)) env.emplace_back(*entry);
    }
    for (const char* name : {"ZARVO_HOME=", "CLAUDE_PLUGIN_ROOT=", "HOME=", "USERPROFILE="}) {
        env.push_back(name + home);
    }
    env.emplace_back("ZARVO_OVERRIDE_PKG_VERSION=9.9.9");
    env.emplace_back("ZARVO_TRAMPOLINE_GUARD=1");
    if (echo) env.emplace_back("BRASK_ECHO_COMMUNE=1");
    return env;
}

std::error_code run_hook_check(const std::string& tool, const std::vector<std::string>& env,
                               std::string_view input, ToolOutput& out) {
    out = ToolOutput{};
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    // These pointers borrow from env, which must stay unchanged until the spawn returns.
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    std::string command = "hook-check";
    char* argv[] = {const_cast<char*>(tool.c_str()), command.data(), nullptr};

    // [0] stdin, [1] stdout, [2] stderr; the standard descriptors are open, so no pipe end
    // lands on 0, 1 or 2.
    int pipes[3][2];
    for (int made = 0; made < 3; ++made) {
        // The dup2 copies lose the close-on-exec flag, so the tool keeps just 0, 1 and 2. If it
        // inherited the write end of its own stdin, it would never see end of input.
        if (::pipe2(pipes[made], O_CLOEXEC) == 0) continue;
        // Saved first, because the closes below may overwrite errno.
        const std::error_code error = last_error();
        for (int i = 0; i < made; ++i) {
            ::close(pipes[i][0]);
            ::close(pipes[i][1]);
        }
        return error;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipes[0][0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, pipes[1][1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, pipes[2][1], STDERR_FILENO);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno.
    const int spawn_error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipes[0][0]);
    ::close(pipes[1][1]);
    ::close(pipes[2][1]);
    if (spawn_error != 0) {
        ::close(pipes[0][1]);
        ::close(pipes[1][0]);
        ::close(pipes[2][0]);
        return {spawn_error, std::system_category()};
    }

    // The event is far smaller than a pipe holds, so this write never waits for the reader,
    // and a short or failed write shows as a wrong answer from the tool.
    const ssize_t written = ::write(pipes[0][1], input.data(), input.size());
    (void)written;
    ::close(pipes[0][1]);

    std::array<pollfd, 2> fds = {pollfd{pipes[1][0], POLLIN, 0}, pollfd{pipes[2][0], POLLIN, 0}};
    std::string* into[] = {&out.stdout_bytes, &out.stderr_bytes};
    std::array<char, 65536> buffer;
    int open_outputs = 2;
    // Both outputs are drained together: reading one to its end first could hang while the tool
    // waits on the other, full pipe.
    while (open_outputs > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A hang-up sets revents without being requested; the read then returns 0, which
            // closes that output.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                into[i]->append(buffer.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;  // poll skips a negative descriptor
                --open_outputs;
            }
        }
    }
    while (::waitpid(pid, &out.wait_status, 0) < 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

bool succeeded(const ToolOutput& out) {
    // A tool killed by a signal has no exit status, so WIFEXITED is tested first.
    return WIFEXITED(out.wait_status) && WEXITSTATUS(out.wait_status) == 0;
}

}  // namespace bare
