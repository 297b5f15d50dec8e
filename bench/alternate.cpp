// Times two whole programs taking turns run by run, so a change in the machine's load falls
// on both alike. Each run's standard output and error go to /dev/null; a run that fails
// stops the timing, as its figure would measure something else.
// Usage: alternate RUNS -- PROGRAM ARGS... -- PROGRAM ARGS...
// Prints one line per timed run: "first MS" or "second MS", in wall-clock milliseconds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Command = std::vector<char*>;  // ends in a null pointer, as posix_spawn wants

// One run in milliseconds, or a negative value once the run could not start or failed.
double timed_run(const Command& command) {
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, command[0], &actions, nullptr, command.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "alternate: cannot start %s: %s\n", command[0], std::strerror(spawned));
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    const auto ended = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "alternate: %s failed (wait status %d)\n", command[0], status);
        return -1;
    }
    return std::chrono::duration<double, std::milli>(ended - started).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::array<Command, 2> commands;
    int runs = argc > 1 ? std::atoi(argv[1]) : 0;
    int filled = -1;
    for (int i = 2; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--") {
            if (++filled > 1) break;
            continue;
        }
        if (filled >= 0) commands[filled].push_back(argv[i]);
    }
    if (runs <= 0 || filled != 1 || commands[0].empty() || commands[1].empty()) {
        std::fprintf(stderr, "usage: alternate RUNS -- PROGRAM ARGS... -- PROGRAM ARGS...\n");
        return 2;
    }
    for (Command& command : commands) command.push_back(nullptr);
    // One untimed run of each first: the files they load are then in the page cache.
    for (const Command& command : commands) {
        if (timed_run(command) < 0) return 1;
    }
    for (int run = 0; run < runs; ++run) {
        for (std::size_t which = 0; which < commands.size(); ++which) {
            const double ms = timed_run(commands[which]);
            if (ms < 0) return 1;
            std::printf("%s %.4f\n", which == 0 ? "first" : "second", ms);
        }
    }
    return 0;
}
