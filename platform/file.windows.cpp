#include "platform/files.hpp"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace platform {
namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

// Through the C library, whose errno values name the errors as the standard streams did;
// _O_NOINHERIT keeps the handle underneath from being inherited.
int open_descriptor(const std::filesystem::path& path, int flags) {
    return ::_wsopen(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE);
}

}  // namespace

std::error_code OutputFile::create(const std::filesystem::path& path) {
    const int descriptor = open_descriptor(path, _O_WRONLY | _O_CREAT | _O_TRUNC);
    if (descriptor < 0) return errno_code();
    (void)close();
    descriptor_ = descriptor;
    return {};
}

std::error_code OutputFile::write(std::string_view bytes) {
    if (!is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
    while (!bytes.empty()) {
        const auto chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), INT_MAX));
        const int written = ::_write(descriptor_, bytes.data(), chunk);
        if (written < 0) return errno_code();
        // A full disk can show as nothing written, which would otherwise repeat for ever.
        if (written == 0) return std::make_error_code(std::errc::no_space_on_device);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::error_code OutputFile::close() {
    if (!is_open()) return {};
    if (::_close(std::exchange(descriptor_, -1)) != 0) return errno_code();
    return {};
}

std::error_code read_file(const std::filesystem::path& path, std::string& bytes, std::size_t max_bytes) {
    bytes.clear();
    const int descriptor = open_descriptor(path, _O_RDONLY);
    if (descriptor < 0) return errno_code();
    // Read straight into the result: a buffer on the stack could overflow a case's small one.
    constexpr unsigned CHUNK = 65536;
    std::error_code error;
    for (;;) {
        // One byte past the most taken tells a longer file from one of just that size.
        const std::size_t had = bytes.size();
        const std::size_t room = max_bytes - std::min(max_bytes, had);
        const unsigned want = room < CHUNK ? static_cast<unsigned>(room) + 1 : CHUNK;
        bytes.resize(had + want);
        const int got = ::_read(descriptor, bytes.data() + had, want);
        bytes.resize(had + static_cast<std::size_t>(got > 0 ? got : 0));
        if (bytes.size() > max_bytes) {
            bytes.resize(max_bytes);
            error = std::make_error_code(std::errc::file_too_large);
            break;
        }
        if (got > 0) continue;
        if (got < 0) error = errno_code();
        break;
    }
    ::_close(descriptor);  // read-only: closing can lose nothing
    return error;
}

}  // namespace platform
