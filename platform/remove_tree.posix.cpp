// The removal's POSIX steps: each entry unlinked relative to the descriptor of its directory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.posix.hpp"
#include "platform/tree_entry.hpp"

namespace platform::detail {

using posix::last_error;

bool is_gone(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// O_DIRECTORY | O_NOFOLLOW fails on a link with ELOOP or ENOTDIR, and on a file with ENOTDIR.
bool is_not_a_directory(const std::error_code& error) {
    return error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory;
}

std::error_code remove_tree_entry(const TreeHandle& parent, const EntryName& name) {
    if (::unlinkat(static_cast<int>(parent.get()), name.c_str(), 0) != 0) return last_error();
    return {};
}

std::error_code remove_tree_directory(const TreeHandle& parent, const EntryName& name,
                                      TreeHandle& directory) {
    directory.reset();
    if (::unlinkat(static_cast<int>(parent.get()), name.c_str(), AT_REMOVEDIR) != 0) return last_error();
    return {};
}

std::error_code remove_tree_path(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
}

std::error_code remove_tree_top(const std::filesystem::path& path, TreeHandle& directory) {
    directory.reset();
    if (::rmdir(path.c_str()) != 0) return last_error();
    return {};
}

}  // namespace platform::detail
