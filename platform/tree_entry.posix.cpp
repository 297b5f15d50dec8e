#include "platform/tree_entry.hpp"

namespace platform::detail {

std::error_code entry_kind(const std::filesystem::path& path, EntryKind& kind) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (error) return error;
    switch (status.type()) {
    case std::filesystem::file_type::directory: kind = EntryKind::directory; break;
    case std::filesystem::file_type::regular: kind = EntryKind::regular; break;
    case std::filesystem::file_type::symlink: kind = EntryKind::link; break;
    default: kind = EntryKind::other; break;
    }
    return {};
}

std::error_code copy_link(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    // The target as written, relative or not, so the copy points where the original did.
    const std::filesystem::path target = std::filesystem::read_symlink(from, error);
    if (!error) std::filesystem::create_symlink(target, to, error);
    return error;
}

}  // namespace platform::detail
