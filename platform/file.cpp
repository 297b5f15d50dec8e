#include "platform/files.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/descriptor.hpp"

namespace platform {

std::error_code read_file(const std::filesystem::path& path, std::string& bytes, std::size_t max_bytes) {
    bytes.clear();
    const int descriptor = detail::open_for_reading(path);
    if (descriptor < 0) return detail::errno_error();
    // Read straight into the result: a buffer on the stack could overflow a case's small one.
    // Each read asks for as much as was read so far, so a small file costs a small buffer
    // and a large one few reads.
    constexpr std::size_t FIRST_CHUNK = 4096;
    constexpr std::size_t CHUNK = 65536;
    std::error_code error;
    for (;;) {
        // One byte past the most taken tells a longer file from one of just that size.
        const std::size_t had = bytes.size();
        const std::size_t room = max_bytes - std::min(max_bytes, had);
        const std::size_t chunk = std::clamp(had, FIRST_CHUNK, CHUNK);
        const std::size_t want = room < chunk ? room + 1 : chunk;
        bytes.resize(had + want);
        const std::ptrdiff_t got = detail::read_descriptor(descriptor, bytes.data() + had, want);
        bytes.resize(had + static_cast<std::size_t>(got > 0 ? got : 0));
        if (bytes.size() > max_bytes) {
            bytes.resize(max_bytes);
            error = std::make_error_code(std::errc::file_too_large);
            break;
        }
        if (got > 0) continue;
        if (got < 0) error = detail::errno_error();
        break;
    }
    detail::close_descriptor(descriptor);
    return error;
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
    OutputFile file;
    std::error_code error = file.create(path);
    if (!error) error = file.write(bytes);
    if (const std::error_code closed = file.close(); !error) error = closed;
    return error;
}

}  // namespace platform
