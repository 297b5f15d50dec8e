#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/fd.posix.hpp"
#include "platform/path.hpp"

namespace platform {
namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

}  // namespace

std::string_view executable_suffix() { return ""; }

std::filesystem::path temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    if (dir != nullptr && *dir != '\0') return dir;
    return "/tmp";
}

std::error_code create_private_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return posix::last_error();
    return {};
}

std::error_code OutputFile::create(const std::filesystem::path& path) {
    // Close-on-exec from the start: set later, a child started meanwhile by another thread
    // would inherit the file.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) return errno_code();
    (void)close();
    descriptor_ = descriptor;
    return {};
}

std::error_code OutputFile::write(std::string_view bytes) {
    if (!is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
    return posix::write_all(descriptor_, bytes);
}

std::error_code OutputFile::close() {
    if (!is_open()) return {};
    const int result = ::close(std::exchange(descriptor_, -1));
    // After EINTR the descriptor is gone on Linux all the same, and nothing was lost.
    if (result != 0 && errno != EINTR) return errno_code();
    return {};
}

std::error_code read_file(const std::filesystem::path& path, std::string& bytes, std::size_t max_bytes) {
    bytes.clear();
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return errno_code();
    // Read straight into the result: a buffer on the stack could overflow a case's small one.
    constexpr std::size_t CHUNK = 65536;
    std::error_code error;
    for (;;) {
        // One byte past the most taken tells a longer file from one of just that size.
        const std::size_t had = bytes.size();
        const std::size_t room = max_bytes - std::min(max_bytes, had);
        const std::size_t want = room < CHUNK ? room + 1 : CHUNK;
        bytes.resize(had + want);
        const ssize_t got = ::read(descriptor, bytes.data() + had, want);
        bytes.resize(had + static_cast<std::size_t>(got > 0 ? got : 0));
        if (bytes.size() > max_bytes) {
            bytes.resize(max_bytes);
            error = std::make_error_code(std::errc::file_too_large);
            break;
        }
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno_code();
        break;
    }
    ::close(descriptor);  // read-only: closing can lose nothing
    return error;
}

}  // namespace platform
