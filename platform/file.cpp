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
#include "platform/path.hpp"
#include "platform/tree_entry.hpp"
#include "platform/tree_walk.hpp"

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

// How a message names what an entry is.
std::string entry_text(const detail::EntryState& state) {
    switch (state.kind) {
    case detail::EntryKind::directory: return "a directory";
    case detail::EntryKind::regular:
        return state.names == 1 ? "a file" : "a file with " + std::to_string(state.names) + " names";
    case detail::EntryKind::link: return "a symbolic link";
    case detail::EntryKind::fifo: return "a fifo";
    case detail::EntryKind::socket: return "a socket";
    case detail::EntryKind::character_device: return "a character device";
    case detail::EntryKind::block_device: return "a block device";
    case detail::EntryKind::other: break;
    }
    return "an entry of another kind";
}

// What a read or write in a folder fails with when the folder is no longer the one it must be
// (mounted over, or another put in its place): what it holds is not the caller's.
std::error_code folder_changed() { return std::make_error_code(std::errc::device_or_resource_busy); }

WriteResult refused(const detail::EntryState& state) {
    return {std::make_error_code(std::errc::file_exists), entry_text(state)};
}

// The one kind of entry a write may replace: through another name it would reach a file
// that is not the folder's alone.
bool plain_file(const detail::EntryState& state) {
    return state.kind == detail::EntryKind::regular && state.names == 1;
}

std::error_code write_and_close(detail::TreeHandle& file, std::string_view bytes) {
    std::error_code error = detail::write_tree_file(file, bytes);
    if (const std::error_code closed = detail::close_tree_file(file); !error) error = closed;
    return error;
}

// Empties and writes the plain file `name` of the open folder, which was there when looked
// at as `seen`.
WriteResult replace_plain_file(const detail::TreeHandle& directory, const detail::EntryName& name,
                               const detail::EntryState& seen, std::string_view bytes,
                               const detail::WalkObserver* observer) {
    if (observer != nullptr && observer->before_opening)
        observer->before_opening(utf8_of(std::filesystem::path(name)));
    detail::TreeHandle file;
    if (const std::error_code error = detail::open_tree_file_for_writing(directory, name, file)) {
        // Something else was put in its place since: name it where it can still be seen.
        detail::EntryState now;
        if (!detail::look_at_tree_entry(directory, name, now) && !plain_file(now)) return refused(now);
        return {error, {}};
    }
    detail::EntryState opened;
    if (const std::error_code error = detail::look_at_tree_handle(file, opened)) return {error, {}};
    if (!plain_file(opened) || opened.identity != seen.identity) return refused(opened);
    if (const std::error_code error = detail::empty_tree_file(file)) return {error, {}};
    return {write_and_close(file, bytes), {}};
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
                             std::string& bytes, std::size_t max_bytes, const TreeIdentity* folder_made) {
    bytes.clear();
    detail::TreeHandle directory;
    detail::EntryIdentity identity;
    if (auto error = detail::open_tree_directory(folder, detail::TreeSide::source, directory, identity)) {
        return error;
    }
    if (folder_made != nullptr && *folder_made != identity) return folder_changed();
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

WriteResult write_file_in(const std::filesystem::path& folder, const std::filesystem::path& name,
                          std::string_view bytes, WriteMode mode, const TreeIdentity* folder_made) {
    return detail::write_file_in_at(folder, name, bytes, mode, folder_made, nullptr);
}

WriteResult detail::write_file_in_at(const std::filesystem::path& folder, const std::filesystem::path& name,
                                     std::string_view bytes, WriteMode mode, const TreeIdentity* folder_made,
                                     const WalkObserver* observer) {
    detail::TreeHandle directory;
    detail::EntryIdentity identity;
    if (auto error = detail::open_tree_directory(folder, detail::TreeSide::target, directory, identity)) {
        return {error, {}};
    }
    if (folder_made != nullptr && *folder_made != identity) return {folder_changed(), {}, true};
    detail::TreeHandle file;
    const std::error_code created = detail::create_tree_file(directory, name.native(), file);
    if (!created) return {write_and_close(file, bytes), {}};
    if (created != std::errc::file_exists) return {created, {}};
    detail::EntryState seen;
    if (const std::error_code error = detail::look_at_tree_entry(directory, name.native(), seen))
        return {error, {}};
    if (mode == WriteMode::create_new || !plain_file(seen)) return refused(seen);
    return replace_plain_file(directory, name.native(), seen, bytes, observer);
}

std::error_code find_entry_in(const std::filesystem::path& folder, const std::filesystem::path& name,
                              FoundEntry& found) {
    found = {};
    detail::EntryState parent;
    if (const std::error_code error = detail::look_at_tree_path(folder, true, parent)) return error;
    detail::EntryState entry;
    if (const std::error_code error = detail::look_at_tree_path(folder / name, false, entry)) {
        return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
    }
    found.exists = true;
    if (entry.kind == detail::EntryKind::directory &&
        detail::is_mount_point_at(parent.identity, folder / name, entry.identity)) {
        found.what = "a mount point";
    } else if (entry.kind == detail::EntryKind::directory) {
        found.plain_directory = true;
    } else {
        found.what = entry_text(entry);
    }
    return {};
}

}  // namespace platform
