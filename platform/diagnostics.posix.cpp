#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/platform.hpp"

namespace platform {

std::size_t open_handle_count() {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    // The listing holds one descriptor of its own while it runs.
    return count == 0 ? 0 : count - 1;
}

bool has_unreaped_children() {
    siginfo_t info{};
    // WNOWAIT leaves a found child as it is: this only looks.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid != 0;
}

bool process_running(std::uint64_t pid) {
    // read_file, not a stream: its descriptor is close-on-exec, so no child gets it.
    std::string line;
    if (read_file("/proc/" + std::to_string(pid) + "/stat", line)) return false;
    // "pid (name) state ...": the name may hold anything, so the state follows the last ')'.
    const std::size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return false;
    const char state = line[close_paren + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace platform
