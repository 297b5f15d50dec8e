// Removing a directory tree of any depth: the removal's steps over the one tree walk. A
// directory is removed once the walk goes back up out of it, each entry relative to the
// directory holding it, so a link is removed, never what it points at.
#include <new>
#include <optional>
#include <stop_token>

#include "platform/files.hpp"
#include "platform/tree_entry.hpp"
#include "platform/tree_walk.hpp"

namespace platform {
namespace {

using detail::EntryName;
using detail::is_gone;
using detail::ListedEntry;
using detail::TreeSide;
using detail::TreeWalker;
using detail::WalkLevel;

std::error_code busy() { return std::make_error_code(std::errc::device_or_resource_busy); }

class RemovalSteps final : public detail::WalkSteps {
public:
    RemovalSteps(const std::filesystem::path& top, std::optional<LeftWhole>& left) : top_(top), left_(left) {}

    TreeSide side() const override { return TreeSide::removal; }
    bool checks_listed_identity() const override { return false; }
    bool leaves_through_parent() const override { return true; }

    bool take_entry(TreeWalker& walk, const WalkLevel& level, const ListedEntry& entry) override {
        const std::error_code error = detail::remove_tree_entry(level.handle, entry.name);
        if (!error || is_gone(error)) return false;
        if (error == std::errc::is_a_directory) return true;
        // A file mounted here: the system keeps it, and it is named as a directory would be.
        detail::EntryState state;
        if (error == std::errc::device_or_resource_busy &&
            !detail::look_at_tree_entry(level.handle, entry.name, state) &&
            detail::is_mount_point(walk.top_identity(), level.handle, entry.name, state.identity)) {
            mount_point(walk, level, entry.name);
            return false;
        }
        walk.keep(error);
        return false;
    }

    // What is mounted here is not the tree's: neither entered nor removed.
    void mount_point(TreeWalker& walk, const WalkLevel&, const EntryName& name) override {
        walk.keep(busy());
        if (!left_) left_ = LeftWhole{walk.path_below(top_, name), LeftWholeWhy::mount_point};
    }

    void not_entered(TreeWalker& walk, const WalkLevel& level, const ListedEntry& entry,
                     const std::error_code& error) override {
        if (is_gone(error)) return;
        // Swapped for a link or a file since the listing: that is removed, not entered.
        if (detail::is_not_a_directory(error)) {
            const std::error_code removed = detail::remove_tree_entry(level.handle, entry.name);
            if (removed && !is_gone(removed)) walk.keep(removed);
            return;
        }
        walk.keep(error);
    }

    void left(TreeWalker& walk, WalkLevel& parent, WalkLevel& done) override {
        const std::error_code error = detail::remove_tree_directory(parent.handle, done.name, done.handle);
        if (error && !is_gone(error)) walk.keep(error);
    }

    // A level gone from where the walk came down has moved, out of the tree or within it:
    // what it holds is not followed there.
    void lost(TreeWalker& walk, const std::error_code& error) override {
        if (!is_gone(error)) walk.keep(error);
    }

private:
    const std::filesystem::path& top_;
    std::optional<LeftWhole>& left_;
};

}  // namespace

std::error_code detail::remove_tree_at(const std::filesystem::path& path, const TreeIdentity* expected,
                                       std::optional<LeftWhole>& left, const WalkObserver* observer) {
    EntryState state;
    if (const std::error_code error = look_at_tree_path(path, false, state)) {
        if (is_gone(error)) return {};
        return error;
    }
    if (state.kind != EntryKind::directory) return remove_tree_path(path);
    WalkLevel top;
    if (const std::error_code error =
            open_tree_directory(path, TreeSide::removal, top.handle, top.identity)) {
        // Replaced by a link or a file since it was looked at: that is removed itself.
        if (is_not_a_directory(error)) return remove_tree_path(path);
        if (is_gone(error)) return {};
        return error;
    }
    if (expected) {
        if (const std::optional<LeftWholeWhy> why =
                top_change(*expected, top.handle, top.identity, observer)) {
            left = LeftWhole{path, *why};
            return busy();
        }
    }
    std::error_code first;
    RemovalSteps steps(path, left);
    try {
        first = TreeWalker(steps, std::stop_token(), observer).run(top);
    } catch (const std::bad_alloc&) {
        // Only the list of levels grows with the tree; without room for it the rest stays.
        keep_first_error(first, std::make_error_code(std::errc::not_enough_memory));
    }
    const std::error_code removed = remove_tree_top(path, top.handle);
    if (removed && !is_gone(removed)) keep_first_error(first, removed);
    return first;
}

std::error_code remove_tree(const std::filesystem::path& path) {
    std::optional<LeftWhole> left;
    return detail::remove_tree_at(path, nullptr, left, nullptr);
}

std::error_code remove_tree(const std::filesystem::path& path, const TreeIdentity& expected,
                            std::optional<LeftWhole>& left) {
    left.reset();
    return detail::remove_tree_at(path, &expected, left, nullptr);
}

}  // namespace platform
