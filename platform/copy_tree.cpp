// Moving, copying and counting a tree without following its links: the copy's and the
// count's steps over the one tree walk.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/tree_entry.hpp"
#include "platform/tree_walk.hpp"

namespace platform {

namespace {

using detail::EntryIdentity;
using detail::EntryKind;
using detail::EntryName;
using detail::ListedEntry;
using detail::TreeHandle;
using detail::TreeSide;
using detail::TreeWalker;
using detail::WalkLevel;
using detail::WalkObserver;

// What the copy names an entry that it never copies for its kind; directories, files and
// links are copied, so they never come here.
LeftOutKind left_out_kind(EntryKind kind) {
    switch (kind) {
    case EntryKind::fifo: return LeftOutKind::fifo;
    case EntryKind::socket: return LeftOutKind::socket;
    case EntryKind::character_device: return LeftOutKind::character_device;
    case EntryKind::block_device: return LeftOutKind::block_device;
    case EntryKind::directory:
    case EntryKind::regular:
    case EntryKind::link:
    case EntryKind::other: break;
    }
    return LeftOutKind::other;
}

// What a walk fails with when its top is not the directory it was asked for.
std::error_code left_whole() { return std::make_error_code(std::errc::device_or_resource_busy); }

// Where a copy goes and how much of it may be files.
struct CopyBudget {
    std::uint64_t max_bytes = 0;
    std::uint64_t copied = 0;
    std::vector<LeftOut>& left_out;
};

// Without a budget the walk adds up the sizes of the regular files; with one it copies the
// tree into the directory open as the top's mirror.
class CopySteps final : public detail::WalkSteps {
public:
    explicit CopySteps(CopyBudget* budget) : budget_(budget) {}

    TreeSide side() const override { return TreeSide::source; }
    bool mirrored() const override { return copying(); }

    bool found_directory(TreeWalker& walk, const WalkLevel& level, const ListedEntry& entry) override {
        if (!copying()) return true;
        // A directory that cannot be made is not entered: its entries have nowhere to go.
        const std::error_code error = detail::make_tree_directory(level.mirror, entry.name);
        walk.keep(error);
        return !error;
    }

    bool take_entry(TreeWalker& walk, const WalkLevel& level, const ListedEntry& entry) override {
        switch (entry.kind) {
        case EntryKind::regular: take_file(walk, level, entry); break;
        case EntryKind::link:
            if (copying()) walk.keep(detail::copy_tree_link(level.handle, entry, level.mirror));
            break;
        case EntryKind::directory: break;  // the walker enters directories itself
        case EntryKind::fifo:
        case EntryKind::socket:
        case EntryKind::character_device:
        case EntryKind::block_device:
        case EntryKind::other:
            // Never opened: opening a pipe or a device may wait, or make it act.
            if (copying())
                budget_->left_out.push_back({walk.relative_text(entry.name), 0, left_out_kind(entry.kind)});
            break;
        }
        return false;
    }

    void mount_point(TreeWalker& walk, const WalkLevel&, const EntryName& name) override {
        ++mount_points_;
        if (copying()) budget_->left_out.push_back({walk.relative_text(name), 0, LeftOutKind::mount_point});
    }

    void not_entered(TreeWalker& walk, const WalkLevel&, const ListedEntry&,
                     const std::error_code& error) override {
        walk.keep(error);
    }

    void lost(TreeWalker& walk, const std::error_code& error) override { walk.keep(error); }

    std::uint64_t total() const { return total_; }
    std::size_t mount_points() const { return mount_points_; }

private:
    bool copying() const { return budget_ != nullptr; }

    void take_file(TreeWalker& walk, const WalkLevel& level, const ListedEntry& entry) {
        TreeHandle file;
        std::uint64_t bytes = 0;
        if (const std::error_code error =
                walk.with_room([&] { return detail::open_tree_file(level.handle, entry, file, bytes); })) {
            walk.keep(error);
            return;
        }
        if (!copying()) {
            total_ += bytes;
        } else if (bytes > budget_->max_bytes - budget_->copied) {
            budget_->left_out.push_back({walk.relative_text(entry.name), bytes});
        } else {
            // No more than the bytes counted, so a file that grows meanwhile keeps within the budget.
            const std::error_code error =
                walk.with_room([&] { return detail::copy_tree_file(file, bytes, level.mirror, entry.name); });
            walk.keep(error);
            if (!error) budget_->copied += bytes;
        }
    }

    CopyBudget* budget_;
    std::uint64_t total_ = 0;
    std::size_t mount_points_ = 0;
};

// Opens the walk's top, which must still be `expected` where given.
std::error_code open_top(const std::filesystem::path& root, const EntryIdentity* expected,
                         const WalkObserver* observer, WalkLevel& top) {
    if (const std::error_code error =
            detail::open_tree_directory(root, TreeSide::source, top.handle, top.identity))
        return error;
    if (expected && detail::top_change(*expected, top.handle, top.identity, observer)) return left_whole();
    return {};
}

}  // namespace

std::error_code move_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    return error;
}

std::error_code tree_identity(const std::filesystem::path& path, TreeIdentity& identity) {
    TreeHandle directory;
    return detail::open_tree_directory(path, TreeSide::source, directory, identity);
}

std::error_code detail::tree_changed_at(const std::filesystem::path& path, const TreeIdentity& expected,
                                        std::optional<LeftWholeWhy>& changed, const WalkObserver* observer) {
    TreeHandle directory;
    EntryIdentity found;
    if (const std::error_code error = detail::open_tree_directory(path, TreeSide::source, directory, found))
        return error;
    changed = detail::top_change(expected, directory, found, observer);
    return {};
}

std::error_code tree_changed(const std::filesystem::path& path, const TreeIdentity& expected,
                             std::optional<LeftWholeWhy>& changed) {
    return detail::tree_changed_at(path, expected, changed, nullptr);
}

std::error_code detail::tree_file_bytes_at(const std::filesystem::path& root, TreeSize& size,
                                           const std::stop_token& stop, const TreeIdentity* expected,
                                           const WalkObserver* observer) {
    size = {};
    if (stop.stop_requested()) return std::make_error_code(std::errc::interrupted);
    WalkLevel top;
    if (const std::error_code error = open_top(root, expected, observer, top)) return error;
    CopySteps steps(nullptr);
    const std::error_code error = TreeWalker(steps, stop, observer).run(top);
    size = {steps.total(), steps.mount_points()};
    return error;
}

std::error_code tree_file_bytes(const std::filesystem::path& root, TreeSize& size,
                                const std::stop_token& stop, const TreeIdentity* expected) {
    return detail::tree_file_bytes_at(root, size, stop, expected, nullptr);
}

std::error_code tree_file_bytes(const std::filesystem::path& root, std::uint64_t& total,
                                const std::stop_token& stop) {
    TreeSize size;
    const std::error_code error = tree_file_bytes(root, size, stop);
    total = size.bytes;
    return error;
}

std::error_code detail::copy_tree_at(const std::filesystem::path& from, const std::filesystem::path& to,
                                     std::uint64_t max_bytes, std::vector<LeftOut>& left_out,
                                     const std::stop_token& stop, const TreeIdentity* expected,
                                     const WalkObserver* observer) {
    WalkLevel top;
    if (expected) {
        // Looked at before anything is made: a top mounted over or replaced gets no copy at all.
        std::optional<LeftWholeWhy> changed;
        if (const std::error_code error = tree_changed_at(from, *expected, changed, observer)) return error;
        if (changed) return left_whole();
    }
    if (const std::error_code error = detail::make_tree_directory(to)) return error;
    if (const std::error_code error =
            detail::open_tree_directory(to, TreeSide::target, top.mirror, top.mirror_identity))
        return error;
    if (stop.stop_requested()) return std::make_error_code(std::errc::interrupted);
    if (const std::error_code error = open_top(from, expected, observer, top)) return error;
    CopyBudget budget{max_bytes, 0, left_out};
    CopySteps steps(&budget);
    return TreeWalker(steps, stop, observer).run(top);
}

std::error_code copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::uint64_t max_bytes, std::vector<LeftOut>& left_out,
                          const std::stop_token& stop, const TreeIdentity* expected) {
    return detail::copy_tree_at(from, to, max_bytes, left_out, stop, expected, nullptr);
}

}  // namespace platform
