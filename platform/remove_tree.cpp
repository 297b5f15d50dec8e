#include "platform/files.hpp"

#include <optional>

#include "platform/tree_entry.hpp"

namespace platform {

std::error_code remove_tree(const std::filesystem::path& path) {
    std::optional<LeftWhole> left;
    return detail::remove_tree_at(path, nullptr, left);
}

std::error_code remove_tree(const std::filesystem::path& path, const TreeIdentity& expected,
                            std::optional<LeftWhole>& left) {
    left.reset();
    return detail::remove_tree_at(path, &expected, left);
}

}  // namespace platform
