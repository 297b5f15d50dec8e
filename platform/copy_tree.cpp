// Moving and copying a tree without following its links. Every entry is opened relative to
// the directory holding it, and checked to be what the walk takes it for, so a process that
// swaps a directory or a file for a link while the walk runs cannot lead it out of the tree.
// The walk is a loop over a list of levels, never recursion, so a deep tree costs no stack;
// only the levels keeps_open names hold their handles, so it costs few handles either.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/path.hpp"
#include "platform/tree_entry.hpp"
#include "platform/tree_walk_hook.hpp"

namespace platform {

std::atomic<void (*)(const std::string& relative)> detail::TREE_WALK_HOOK{nullptr};

namespace {

using detail::EntryIdentity;
using detail::EntryKind;
using detail::EntryName;
using detail::keep_first_error;
using detail::ListedEntry;
using detail::TreeHandle;
using detail::TreeSide;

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

// How the top, open as `top` with the identity `found`, stands to the directory `expected`
// names: the same (nothing), mounted over, or another directory in its place.
std::optional<LeftWholeWhy> change_of(const EntryIdentity& expected, const TreeHandle& top,
                                      const EntryIdentity& found) {
    if (detail::is_mount_point(expected, top, {}, found)) return LeftWholeWhy::mount_point;
    if (found.device != expected.device || found.object != expected.object) return LeftWholeWhy::replaced;
    return std::nullopt;
}

// What a walk fails with when its top is not the directory it was asked for.
std::error_code left_whole() { return std::make_error_code(std::errc::device_or_resource_busy); }

// One directory on the way down from the top of the tree, with its copy when there is one.
struct WalkLevel {
    EntryName name;               // its name in the level above; empty for the top
    std::size_t path_length = 0;  // of the walk's path text above this level
    EntryIdentity identity;
    EntryIdentity copy_identity;
    TreeHandle source;  // open, with the copy, for the levels keeps_open names
    TreeHandle copy;
    std::vector<ListedEntry> below;  // subdirectories still to enter, the next one last

    bool is_open() const { return source.is_open(); }
    void close() {
        source.reset();
        copy.reset();
    }
};

// Where a copy goes and how much of it may be files.
struct CopyBudget {
    std::uint64_t max_bytes = 0;
    std::uint64_t copied = 0;
    std::vector<LeftOut>& left_out;
};

// Walks a tree level by level, each directory's entries in name order, and enters
// directories only, never links. Without a budget it adds up the sizes of the regular files;
// with one it copies the tree into the directory open as the copy's top.
class TreeWalk {
public:
    TreeWalk(const std::stop_token& stop, CopyBudget* budget) : stop_(stop), budget_(budget) {}

    // The first failure met, or std::errc::interrupted once the stop is set.
    std::error_code run(WalkLevel top) {
        levels_.push_back(std::move(top));
        if (!visit_entries()) return interrupted();
        while (!levels_.empty()) {
            WalkLevel& level = levels_.back();
            // A level with nothing left to enter is left as it is, open or not.
            if (level.below.empty()) {
                drop_levels(levels_.size() - 1);
                continue;
            }
            if (stop_.stop_requested()) return interrupted();
            if (!level.is_open() && !reopen()) continue;
            ListedEntry entry = std::move(levels_.back().below.back());
            levels_.back().below.pop_back();
            if (!enter(entry)) return interrupted();
        }
        return first_;
    }

    std::uint64_t total() const { return total_; }
    std::size_t mount_points() const { return mount_points_; }

private:
    static std::error_code interrupted() { return std::make_error_code(std::errc::interrupted); }

    bool copying() const { return budget_ != nullptr; }

    // The path below the top of an entry of the deepest level, in UTF-8 with '/' between
    // the names.
    std::string relative_text(const EntryName& name) const {
        return path_ + utf8_of(std::filesystem::path(name));
    }

    // Runs the open, and when the process has run out of handles, lets go of every level that
    // can be opened again (all but the top and the level `keep`) and runs it once more. From
    // then on the walk keeps only the top and the deepest level open: handles are scarce.
    template <typename Open>
    std::error_code with_room(std::size_t keep, Open open) {
        std::error_code error = open();
        if (!detail::is_out_of_handles(error)) return error;
        lean_ = true;
        bool freed = false;
        for (std::size_t i = 1; i < levels_.size(); ++i) {
            if (i == keep || !levels_[i].is_open()) continue;
            levels_[i].close();
            freed = true;
        }
        return freed ? open() : error;
    }

    std::size_t deepest() const { return levels_.size() - 1; }

    // Drops the levels from `depth` down, and their names from the path text.
    void drop_levels(std::size_t depth) {
        path_.resize(levels_[depth].path_length);
        levels_.resize(depth);
    }

    void before_opening(const EntryName& name) const {
        if (const auto hook = detail::TREE_WALK_HOOK.load(std::memory_order_acquire))
            hook(relative_text(name));
    }

    // Takes each entry of the deepest level in name order: files are copied or counted,
    // links made again, and subdirectories made and kept to be entered in turn. False once
    // the stop is set.
    bool visit_entries() {
        WalkLevel& level = levels_.back();
        std::vector<ListedEntry> entries;
        keep_first_error(first_, with_room(deepest(), [&] {
                             entries.clear();
                             return detail::list_tree_directory(level.source, entries);
                         }));
        std::sort(entries.begin(), entries.end(),
                  [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
        std::vector<ListedEntry> below;
        for (ListedEntry& entry : entries) {
            if (stop_.stop_requested()) return false;
            // Whatever is mounted there, a directory or a single file, is not the tree's: it is
            // neither entered, nor read, nor counted, nor copied, nor carried along by a move.
            if ((entry.kind == EntryKind::directory || entry.kind == EntryKind::regular) && entry.identity &&
                detail::is_mount_point(levels_.front().identity, level.source, entry.name, *entry.identity)) {
                ++mount_points_;
                if (copying())
                    budget_->left_out.push_back({relative_text(entry.name), 0, LeftOutKind::mount_point});
                continue;
            }
            switch (entry.kind) {
            case EntryKind::directory:
                if (copying()) {
                    // A directory that cannot be made is not entered: its entries have nowhere to go.
                    const std::error_code error = detail::make_tree_directory(level.copy, entry.name);
                    keep_first_error(first_, error);
                    if (error) break;
                }
                below.push_back(std::move(entry));
                break;
            case EntryKind::regular: take_file(level, entry); break;
            case EntryKind::link:
                if (copying()) {
                    before_opening(entry.name);
                    keep_first_error(first_, detail::copy_tree_link(level.source, entry, level.copy));
                }
                break;
            case EntryKind::fifo:
            case EntryKind::socket:
            case EntryKind::character_device:
            case EntryKind::block_device:
            case EntryKind::other:
                // Never opened: opening a pipe or a device may wait, or make it act.
                if (copying())
                    budget_->left_out.push_back({relative_text(entry.name), 0, left_out_kind(entry.kind)});
                break;
            }
        }
        level.below.assign(below.rbegin(), below.rend());
        return true;
    }

    void take_file(const WalkLevel& level, const ListedEntry& entry) {
        before_opening(entry.name);
        TreeHandle file;
        std::uint64_t bytes = 0;
        if (const std::error_code error = with_room(
                deepest(), [&] { return detail::open_tree_file(level.source, entry, file, bytes); })) {
            keep_first_error(first_, error);
            return;
        }
        if (!copying()) {
            total_ += bytes;
        } else if (bytes > budget_->max_bytes - budget_->copied) {
            budget_->left_out.push_back({relative_text(entry.name), bytes});
        } else {
            // No more than the bytes counted, so a file that grows meanwhile keeps within the budget.
            const std::error_code error = with_room(
                deepest(), [&] { return detail::copy_tree_file(file, bytes, level.copy, entry.name); });
            keep_first_error(first_, error);
            if (!error) budget_->copied += bytes;
        }
    }

    // Goes down into the subdirectory of the deepest level, which is open, and takes its
    // entries. False once the stop is set.
    bool enter(const ListedEntry& entry) {
        before_opening(entry.name);
        const WalkLevel& parent = levels_.back();
        WalkLevel level;
        level.name = entry.name;
        std::error_code error = with_room(deepest(), [&] {
            return detail::open_tree_directory(parent.source, entry.name, TreeSide::source, entry.identity,
                                               level.source, level.identity);
        });
        if (!error && copying()) {
            error = with_room(deepest(), [&] {
                return detail::open_tree_directory(parent.copy, entry.name, TreeSide::target, std::nullopt,
                                                   level.copy, level.copy_identity);
            });
        }
        if (error) {
            keep_first_error(first_, error);
            return true;
        }
        // The path text grows by one name per level, so no entry's path is put together
        // name by name: that would cost the square of the depth.
        level.path_length = path_.size();
        path_ += utf8_of(std::filesystem::path(entry.name));
        path_ += '/';
        levels_.push_back(std::move(level));
        // One level deeper, each tier lets go of at most one level.
        const std::size_t depth = levels_.size() - 1;
        if (lean_) {
            if (depth > 1) levels_[depth - 1].close();
        } else {
            std::size_t span = detail::TIER_BASE;
            for (int tier = 0; tier < detail::TIERS && span < depth; ++tier, span *= detail::TIER_BASE) {
                if (!detail::keeps_open(depth - span, depth)) levels_[depth - span].close();
            }
        }
        return visit_entries();
    }

    // Opens the deepest level again, name by name from the nearest open level above it,
    // checking that each is still the directory the walk came down through, and keeping
    // open what keeps_open names. Where that fails, the levels from there down are given up
    // with what was left to enter below them, and false is returned.
    bool reopen() {
        const std::size_t depth = levels_.size() - 1;
        std::size_t level = depth;
        while (!levels_[level - 1].is_open()) --level;  // the top is always open
        TreeHandle passing_source;                      // a level on the way that does not stay open
        TreeHandle passing_copy;
        for (; level <= depth; ++level) {
            const WalkLevel& above = levels_[level - 1];
            WalkLevel& again = levels_[level];
            TreeHandle source;
            TreeHandle copy;
            EntryIdentity identity;
            const bool from_above = above.is_open();
            const std::size_t keep = from_above ? level - 1 : SIZE_MAX;
            std::error_code error = with_room(keep, [&] {
                return detail::open_tree_directory(from_above ? above.source : passing_source, again.name,
                                                   TreeSide::source, again.identity, source, identity);
            });
            if (!error && copying()) {
                error = with_room(keep, [&] {
                    return detail::open_tree_directory(from_above ? above.copy : passing_copy, again.name,
                                                       TreeSide::target, again.copy_identity, copy, identity);
                });
            }
            if (error) {
                keep_first_error(first_, error);
                break;
            }
            if (level == depth || (!lean_ && detail::keeps_open(level, depth))) {
                again.source = std::move(source);
                again.copy = std::move(copy);
            } else {
                passing_source = std::move(source);
                passing_copy = std::move(copy);
            }
        }
        if (level > depth) return true;
        drop_levels(level);
        if (!levels_.back().is_open()) {
            levels_.back().source = std::move(passing_source);
            levels_.back().copy = std::move(passing_copy);
        }
        return false;
    }

    const std::stop_token& stop_;
    CopyBudget* budget_;
    std::vector<WalkLevel> levels_;
    std::string path_;  // the names of the levels below the top, each followed by '/'
    std::error_code first_;
    std::uint64_t total_ = 0;
    std::size_t mount_points_ = 0;
    bool lean_ = false;  // handles ran out once: only the top and the deepest level stay open
};

// Opens the walk's top, which must still be `expected` where given.
std::error_code open_top(const std::filesystem::path& root, const EntryIdentity* expected, WalkLevel& top) {
    if (const std::error_code error =
            detail::open_tree_directory(root, TreeSide::source, top.source, top.identity))
        return error;
    if (expected && change_of(*expected, top.source, top.identity)) return left_whole();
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

std::error_code tree_changed(const std::filesystem::path& path, const TreeIdentity& expected,
                             std::optional<LeftWholeWhy>& changed) {
    TreeHandle directory;
    EntryIdentity found;
    if (const std::error_code error = detail::open_tree_directory(path, TreeSide::source, directory, found))
        return error;
    changed = change_of(expected, directory, found);
    return {};
}

std::error_code tree_file_bytes(const std::filesystem::path& root, TreeSize& size,
                                const std::stop_token& stop, const TreeIdentity* expected) {
    size = {};
    if (stop.stop_requested()) return std::make_error_code(std::errc::interrupted);
    WalkLevel top;
    if (const std::error_code error = open_top(root, expected, top)) return error;
    TreeWalk walk(stop, nullptr);
    const std::error_code error = walk.run(std::move(top));
    size = {walk.total(), walk.mount_points()};
    return error;
}

std::error_code tree_file_bytes(const std::filesystem::path& root, std::uint64_t& total,
                                const std::stop_token& stop) {
    TreeSize size;
    const std::error_code error = tree_file_bytes(root, size, stop);
    total = size.bytes;
    return error;
}

std::error_code copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::uint64_t max_bytes, std::vector<LeftOut>& left_out,
                          const std::stop_token& stop, const TreeIdentity* expected) {
    WalkLevel top;
    if (expected) {
        // Looked at before anything is made: a top mounted over or replaced gets no copy at all.
        std::optional<LeftWholeWhy> changed;
        if (const std::error_code error = tree_changed(from, *expected, changed)) return error;
        if (changed) return left_whole();
    }
    if (const std::error_code error = detail::make_tree_directory(to)) return error;
    if (const std::error_code error =
            detail::open_tree_directory(to, TreeSide::target, top.copy, top.copy_identity))
        return error;
    if (stop.stop_requested()) return std::make_error_code(std::errc::interrupted);
    if (const std::error_code error = open_top(from, expected, top)) return error;
    CopyBudget budget{max_bytes, 0, left_out};
    return TreeWalk(stop, &budget).run(std::move(top));
}

}  // namespace platform
