/*
 * Implements the file operations directly on POSIX calls, with an open file held as a plain
 * integer descriptor. An OutputFile is written between create and close, and -1 in descriptor_
 * marks it as not open. Reading uses the detail functions instead, whose caller keeps the
 * descriptor and must close it.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <utility>

#include "platform/descriptor.hpp"
#include "platform/fd.posix.hpp"
#include "platform/path.hpp"

namespace platform {

using detail::errno_error;

std::string_view executable_suffix() { return ""; }

std::filesystem::path temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, since it would give an empty path.
    if (dir != nullptr && *dir != '\0') return dir;
    return "/tmp";
}

std::error_code create_private_directory(const std::filesystem::path& path) {
    // mkdir fails with EEXIST on any taken name, even a dangling link, so success means the
    // directory is new.
    if (::mkdir(path.c_str(), 0700) != 0) return posix::last_error();
    return {};
}

std::error_code OutputFile::create(const std::filesystem::path& path) {
    // Close-on-exec from the start: set later, a child started meanwhile by another thread
    // would inherit the file.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // Returning before close() leaves the file opened earlier still usable when the new one cannot
    // be opened.
    if (descriptor < 0) return errno_error();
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
    // Cleared before the result is known, so a failed close is never repeated on a number another
    // thread may have been given since.
    const int result = ::close(std::exchange(descriptor_, -1));
    // After EINTR the descriptor is gone on Linux all the same, and nothing was lost.
    if (result != 0 && errno != EINTR) return errno_error();
    return {};
}

int detail::open_for_reading(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::ptrdiff_t detail::read_descriptor(int descriptor, char* into, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(descriptor, into, size);
        // Zero is the end of the file, and a count below size is no error.
        if (got >= 0 || errno != EINTR) return got;
    }
}

void detail::close_descriptor(int descriptor) { ::close(descriptor); }

}  // namespace platform
