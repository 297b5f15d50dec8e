#include "platform/files.hpp"

#include <optional>

#include "platform/tree_entry.hpp"
#include "platform/tree_walk_hook.hpp"

namespace platform {

std::atomic<void (*)(const std::string& relative)> detail::TREE_REMOVAL_HOOK{nullptr};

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
