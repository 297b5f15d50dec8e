// Moving and copying a tree without following its links. The walk is a loop over a list of
// directories still to visit, never recursion, so a deep tree costs no stack; each directory
// is read whole before any of it is copied, so one handle at a time is open.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/tree_entry.hpp"

namespace platform {
namespace {

using detail::keep_first_error;

using detail::EntryKind;

// Visits every entry below root, each directory's entries in name order, and enters
// directories only, never links. The visitor says whether to enter a directory. Once the
// stop is set the walk ends, before the next entry, with std::errc::interrupted.
std::error_code walk(
    const std::filesystem::path& root, const std::stop_token& stop,
    const std::function<bool(const std::filesystem::path& relative, EntryKind kind)>& visit) {
    const std::error_code interrupted = std::make_error_code(std::errc::interrupted);
    std::error_code first;
    std::vector<std::filesystem::path> pending{std::filesystem::path()};
    while (!pending.empty()) {
        if (stop.stop_requested()) return interrupted;
        const std::filesystem::path relative = std::move(pending.back());
        pending.pop_back();
        std::vector<std::filesystem::path> names;
        std::error_code error;
        for (std::filesystem::directory_iterator it(root / relative, error), end; !error && it != end;
             it.increment(error)) {
            names.push_back(it->path().filename());
        }
        keep_first_error(first, error);
        std::sort(names.begin(), names.end());
        std::vector<std::filesystem::path> below;
        for (const std::filesystem::path& name : names) {
            if (stop.stop_requested()) return interrupted;
            const std::filesystem::path entry = relative / name;
            EntryKind kind = EntryKind::other;
            if (const std::error_code failed = detail::entry_kind(root / entry, kind)) {
                keep_first_error(first, failed);
                continue;
            }
            if (visit(entry, kind) && kind == EntryKind::directory) below.push_back(entry);
        }
        // Reversed onto the stack, so directories are visited in name order too.
        pending.insert(pending.end(), below.rbegin(), below.rend());
    }
    return first;
}

std::string generic_text(const std::filesystem::path& relative) {
    std::string text = utf8_of(relative);
    std::replace(text.begin(), text.end(), static_cast<char>(std::filesystem::path::preferred_separator),
                 '/');
    return text;
}

}  // namespace

std::error_code move_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    return error;
}

std::error_code tree_file_bytes(const std::filesystem::path& root, std::uint64_t& total,
                                const std::stop_token& stop) {
    total = 0;
    std::error_code first;
    if (const std::error_code walked = walk(root, stop, [&](const std::filesystem::path& relative, EntryKind kind) {
                         if (kind != EntryKind::regular) return true;
                         std::error_code error;
                         const std::uintmax_t size = std::filesystem::file_size(root / relative, error);
                         if (error) {
                             keep_first_error(first, error);
                         } else {
                             total += size;
                         }
                         return true;
                     }); walked == std::errc::interrupted) {
        return walked;  // however it began, the walk did not finish
    } else {
        keep_first_error(first, walked);
    }
    return first;
}

std::error_code copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::uint64_t max_bytes, std::vector<LeftOut>& left_out, const std::stop_token& stop) {
    std::error_code first;
    std::filesystem::create_directory(to, first);
    if (first) return first;
    std::uint64_t copied = 0;
    if (const std::error_code walked = walk(from, stop, [&](const std::filesystem::path& relative, EntryKind kind) {
                         const std::filesystem::path source = from / relative;
                         const std::filesystem::path target = to / relative;
                         std::error_code error;
                         switch (kind) {
                         case EntryKind::directory:
                             // A directory that cannot be made is not entered: its entries have nowhere to
                             // go.
                             std::filesystem::create_directory(target, error);
                             keep_first_error(first, error);
                             return !error;
                         case EntryKind::link:
                             keep_first_error(first, detail::copy_link(source, target));
                             return false;
                         case EntryKind::regular: {
                             const std::uintmax_t size = std::filesystem::file_size(source, error);
                             if (error) {
                                 keep_first_error(first, error);
                             } else if (size > max_bytes - copied) {
                                 left_out.push_back({generic_text(relative), size});
                             } else {
                                 std::filesystem::copy_file(source, target, error);
                                 keep_first_error(first, error);
                                 if (!error) copied += size;
                             }
                             return false;
                         }
                         case EntryKind::other: return false;
                         }
                         return false;
                     }); walked == std::errc::interrupted) {
        return walked;
    } else {
        keep_first_error(first, walked);
    }
    return first;
}

}  // namespace platform
