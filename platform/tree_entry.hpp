// What the tree walks of copy_tree and remove_tree share; for platform's own files only.
#pragma once

#include <filesystem>
#include <system_error>

namespace platform::detail {

enum class EntryKind { directory, regular, link, other };

// Records only the first failure: a walk carries on, so one stuck entry does not leave the
// rest of the tree behind.
inline void keep_first_error(std::error_code& first, std::error_code error) {
    if (error && !first) first = error;
}

// What the entry is, a link (or junction) as itself and never as what it points at.
std::error_code entry_kind(const std::filesystem::path& path, EntryKind& kind);

// Makes `to` a link to what the link `from` points at, as it is written there.
std::error_code copy_link(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform::detail
