#include "platform/files.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/descriptor.hpp"
#include "platform/tree_entry.hpp"

namespace platform {

namespace {

// Reads to the end, or to one byte past max_bytes, straight into bytes, which start empty;
// `read(into, size, got)` makes one read.
template <typename Read>
std::error_code read_all(const Read& read, std::string& bytes, std::size_t max_bytes) {
    // Read straight into the result: a buffer on the stack could overflow a case's small one.
    // Each read asks for as much as was read so far, so a small file costs a small buffer
    // and a large one few reads.
    constexpr std::size_t FIRST_CHUNK = 4096;
    constexpr std::size_t CHUNK = 65536;
    for (;;) {
        // One byte past the most taken tells a longer file from one of just that size.
        const std::size_t had = bytes.size();
        const std::size_t room = max_bytes - std::min(max_bytes, had);
        const std::size_t chunk = std::clamp(had, FIRST_CHUNK, CHUNK);
        const std::size_t want = room < chunk ? room + 1 : chunk;
        bytes.resize(had + want);
        std::size_t got = 0;
        const std::error_code error = read(bytes.data() + had, want, got);
        bytes.resize(had + got);
        if (bytes.size() > max_bytes) {
            bytes.resize(max_bytes);
            return std::make_error_code(std::errc::file_too_large);
        }
        if (error || got == 0) return error;
    }
}

}  // namespace

std::error_code read_file(const std::filesystem::path& path, std::string& bytes, std::size_t max_bytes) {
    bytes.clear();
    const int descriptor = detail::open_for_reading(path);
    if (descriptor < 0) return detail::errno_error();
    const auto read = [descriptor](char* into, std::size_t size, std::size_t& got) -> std::error_code {
        const std::ptrdiff_t count = detail::read_descriptor(descriptor, into, size);
        got = count > 0 ? static_cast<std::size_t>(count) : 0;
        return count < 0 ? detail::errno_error() : std::error_code();
    };
    const std::error_code error = read_all(read, bytes, max_bytes);
    detail::close_descriptor(descriptor);
    return error;
}

std::error_code read_file_in(const std::filesystem::path& folder, const std::filesystem::path& name,
                             std::string& bytes, std::size_t max_bytes) {
    bytes.clear();
    detail::TreeHandle directory;
    detail::EntryIdentity identity;
    if (auto error = detail::open_tree_directory(folder, detail::TreeSide::source, directory, identity)) {
        return error;
    }
    detail::TreeHandle file;
    std::uint64_t file_bytes = 0;  // not needed: the read goes on to the end
    const detail::ListedEntry entry{name.native(), detail::EntryKind::regular, std::nullopt};
    if (auto error = detail::open_tree_file(directory, entry, file, file_bytes)) return error;
    const auto read = [&file](char* into, std::size_t size, std::size_t& got) {
        return detail::read_tree_file(file, into, size, got);
    };
    return read_all(read, bytes, max_bytes);
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
    OutputFile file;
    std::error_code error = file.create(path);
    if (!error) error = file.write(bytes);
    if (const std::error_code closed = file.close(); !error) error = closed;
    return error;
}

}  // namespace platform
