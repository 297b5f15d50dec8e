#include "platform/platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <thread>

#include "platform/ansi_colour.hpp"
#include "platform/fd.posix.hpp"
#include "platform/holds_nul.hpp"
#include "platform/thread_start.hpp"

extern char** environ;

namespace platform {

namespace {

using detail::holds_nul;
using posix::last_error;
using posix::write_all;

// libc takes names as C strings and treats '=' as the separator, so such names
// would silently address a different variable.
bool valid_env_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos && !holds_nul(name);
}

// Descriptors this process was given beyond the standard three (by a shell or a build tool
// that leaks its own) go no further: a child of ours sees its standard streams and nothing
// else. What this process opens itself is close-on-exec from the start.
void keep_inherited_descriptors_from_children() {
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

void* thread_main(void* start) noexcept {
    detail::run_thread(start);
    return nullptr;
}

std::size_t round_stack_size(std::size_t requested) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
    // PTHREAD_STACK_MIN is a run-time value of type long on current glibc.
    const auto minimum =
        std::max(static_cast<std::size_t>(PTHREAD_STACK_MIN), Thread::MINIMUM_STACK_SIZE);
    const std::size_t size = std::max(requested, minimum);
    return (size + page_size - 1) / page_size * page_size;
}

}  // namespace

void prepare_process() {
    // A function-local static runs once even when several threads race here.
    [[maybe_unused]] static const bool prepared = [] {
        std::signal(SIGPIPE, SIG_IGN);
        // Orphans of our children come to us, not to init, so a timeout or an interrupt can
        // end the ones that left their group or session. Without it only the group ends.
        (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
        keep_inherited_descriptors_from_children();
        return true;
    }();
}

void use_binary_stdio() {}  // POSIX streams never translate bytes

std::optional<std::string> get_env(std::string_view name) {
    if (!valid_env_name(name)) return std::nullopt;
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::error_code set_env(std::string_view name, std::string_view value) {
    if (!valid_env_name(name) || holds_nul(value))
        return std::make_error_code(std::errc::invalid_argument);
    if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) return last_error();
    return {};
}

std::error_code remove_env(std::string_view name) {
    if (!valid_env_name(name)) return std::make_error_code(std::errc::invalid_argument);
    if (::unsetenv(std::string(name).c_str()) != 0) return last_error();
    return {};
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t eq = text.find('=');
        if (eq == std::string_view::npos) {
            result.emplace_back(std::string(text), std::string());
        } else {
            result.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
        }
    }
    return result;
}

bool env_names_equal(std::string_view a, std::string_view b) { return a == b; }

std::string_view executable_suffix() { return ""; }

std::filesystem::path current_executable(std::error_code& ec) {
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::filesystem::path temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    if (dir != nullptr && *dir != '\0') return dir;
    return "/tmp";
}

std::error_code create_private_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return last_error();
    return {};
}

struct Thread::Impl {
    pthread_t handle{};
};

void Thread::ImplDeleter::operator()(Impl* impl) const noexcept { delete impl; }

std::error_code Thread::start_native(std::unique_ptr<Impl, ImplDeleter>& out, std::size_t stack_size, void* start) {
    pthread_attr_t attr;
    int err = ::pthread_attr_init(&attr);
    if (err != 0) return {err, std::generic_category()};
    // Zero keeps the system's default size.
    if (stack_size != 0) err = ::pthread_attr_setstacksize(&attr, round_stack_size(stack_size));
    if (err != 0) {
        ::pthread_attr_destroy(&attr);
        return {err, std::generic_category()};
    }

    std::unique_ptr<Impl, ImplDeleter> impl(new Impl);
    err = ::pthread_create(&impl->handle, &attr, thread_main, start);
    ::pthread_attr_destroy(&attr);
    if (err != 0) return {err, std::generic_category()};
    out = std::move(impl);
    return {};
}

void Thread::join_native() {
    if (::pthread_join(impl_->handle, nullptr) != 0) std::terminate();
}

void Thread::detach_native() {
    if (::pthread_detach(impl_->handle) != 0) std::terminate();
}

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(::gettid()); }

void set_current_thread_name(std::string_view name) {
    // The kernel keeps 15 bytes; a cut inside a UTF-8 sequence would leave a broken name.
    constexpr std::size_t max_bytes = 15;
    name = name.substr(0, name.find('\0'));
    if (name.size() > max_bytes) {
        std::size_t cut = max_bytes;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name = name.substr(0, cut);
    }
    ::pthread_setname_np(::pthread_self(), std::string(name).c_str());
}

unsigned logical_processors() { return std::thread::hardware_concurrency(); }

std::error_code write_stdout(std::string_view bytes) { return write_all(STDOUT_FILENO, bytes); }

std::error_code write_stderr(std::string_view bytes) { return write_all(STDERR_FILENO, bytes); }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::error_code set_stdout_colour(TerminalColour colour) {
    return write_all(STDOUT_FILENO, detail::ansi_colour(colour));
}

std::error_code reset_stdout_colour() { return write_all(STDOUT_FILENO, detail::ANSI_RESET); }

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace platform
