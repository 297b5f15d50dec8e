#include "platform/environment.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/environment_entries.hpp"
#include "platform/fd.posix.hpp"
#include "platform/holds_nul.hpp"
#include "platform/inherited_descriptors.posix.hpp"

extern char** environ;

namespace platform {

namespace {

using detail::holds_nul;
using detail::valid_env_name;
using posix::last_error;

// Descriptors this process was given beyond the standard three (by a shell or a build tool
// that leaks its own) go no further: a child of ours sees its standard streams and nothing
// else. What this process opens itself is close-on-exec from the start.
void keep_inherited_descriptors_from_children() {
    // One call marks them all where the kernel can (Linux 5.11 and later); older ones are
    // read from /proc one by one.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    posix::mark_inherited_descriptors_by_listing();
}

}  // namespace

void posix::mark_inherited_descriptors_by_listing() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;  // no /proc: the descriptors stay as they came
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == ::dirfd(dir)) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        // A descriptor that cannot be marked is left as it is; there is nothing better to do.
        if (flags >= 0) (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

// A standard stream the process was started without is taken by the null device, open for
// reading alone: what it opens later (a log file, a pipe to a tool) never lands on 0, 1 or 2,
// where it would take the stream's place, and a write there still fails as on a closed one.
void hold_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number: this one, since those below it are open by now.
        const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (held >= 0 && held != fd) ::close(held);  // some other thread took it first
    }
}

void prepare_process() {
    // A function-local static runs once even when several threads race here.
    [[maybe_unused]] static const bool prepared = [] {
        // A write to a closed pipe, or past a file-size limit (ulimit -f), fails with its
        // error and takes the path every failed write takes, instead of ending the process.
        std::signal(SIGPIPE, SIG_IGN);
        std::signal(SIGXFSZ, SIG_IGN);
        // Orphans of our children come to us, not to init, so a timeout or an interrupt can
        // end the ones that left their group or session. Without it only the group ends.
        (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
        hold_closed_standard_streams();
        keep_inherited_descriptors_from_children();
        // One heap for every thread: a run has a thread per case but few at a time, and a
        // thread that found no free heap would map one of its own before its first
        // allocation, in the way of its case.
        (void)::mallopt(M_ARENA_MAX, 1);
        return true;
    }();
}

void use_binary_stdio() {}  // POSIX streams never translate bytes

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::filesystem::path current_executable(std::error_code& ec) {
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::optional<std::string> get_env(std::string_view name) {
    if (!valid_env_name(name)) return std::nullopt;
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::error_code set_env(std::string_view name, std::string_view value) {
    if (!valid_env_name(name) || holds_nul(value)) return std::make_error_code(std::errc::invalid_argument);
    if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) return last_error();
    return {};
}

std::error_code remove_env(std::string_view name) {
    if (!valid_env_name(name)) return std::make_error_code(std::errc::invalid_argument);
    if (::unsetenv(std::string(name).c_str()) != 0) return last_error();
    return {};
}

// libc takes names as C strings and treats '=' as the separator, so such names
// would silently address a different variable.
bool detail::valid_env_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos && !holds_nul(name);
}

std::size_t detail::env_name_length(std::string_view entry) { return entry.find('='); }

std::error_code detail::environment_entries(std::vector<std::string>& entries) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return {};
}

bool env_names_equal(std::string_view a, std::string_view b) { return a == b; }

}  // namespace platform
