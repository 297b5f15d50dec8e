#include "platform/tree_walk.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/path.hpp"

namespace platform::detail {
namespace {

std::error_code interrupted() { return std::make_error_code(std::errc::interrupted); }

}  // namespace

EntryIdentity as_mounts_are_told(EntryIdentity identity, const WalkObserver* observer) {
    if (observer != nullptr && observer->mount_ids_ignored) identity.mount = 0;
    return identity;
}

std::optional<LeftWholeWhy> top_change(const EntryIdentity& expected, const TreeHandle& top,
                                       const EntryIdentity& found, const WalkObserver* observer) {
    if (is_mount_point(as_mounts_are_told(expected, observer), top, {}, found))
        return LeftWholeWhy::mount_point;
    if (found.device != expected.device || found.object != expected.object) return LeftWholeWhy::replaced;
    return std::nullopt;
}

std::error_code TreeWalker::run(WalkLevel& top) {
    levels_.push_back(std::move(top));
    const auto hand_back = [&](std::error_code error) {
        top = std::move(levels_.front());
        levels_.clear();
        path_.clear();
        return error;
    };
    if (!visit_entries()) return hand_back(interrupted());
    for (;;) {
        WalkLevel& level = levels_.back();
        // A level with nothing left to enter is left as it is, open or not.
        if (level.below.empty()) {
            if (levels_.size() == 1) return hand_back(first_);
            leave();
            continue;
        }
        if (stop_.stop_requested()) return hand_back(interrupted());
        if (!level.is_open() && !reopen()) continue;
        const ListedEntry entry = std::move(levels_.back().below.back());
        levels_.back().below.pop_back();
        if (!enter(entry)) return hand_back(interrupted());
    }
}

std::string TreeWalker::relative_text(const EntryName& name) const {
    return path_ + utf8_of(std::filesystem::path(name));
}

std::filesystem::path TreeWalker::path_below(const std::filesystem::path& top, const EntryName& name) const {
    std::filesystem::path where = top;
    for (std::size_t i = 1; i < levels_.size(); ++i) where /= levels_[i].name;
    return where / name;
}

void TreeWalker::before_opening(const EntryName& name) const {
    if (observer_ != nullptr && observer_->before_opening) observer_->before_opening(relative_text(name));
}

bool TreeWalker::let_go_of_levels(std::size_t keep) {
    lean_ = true;
    bool freed = false;
    for (std::size_t i = 1; i < levels_.size(); ++i) {
        if (i == keep || !levels_[i].is_open()) continue;
        levels_[i].close();
        freed = true;
    }
    return freed;
}

void TreeWalker::drop_levels(std::size_t depth) {
    path_.resize(levels_[depth].path_length);
    levels_.resize(depth);
}

// Takes each entry of the deepest level in name order, and keeps its subdirectories to be
// entered in turn. False once the stop is set.
bool TreeWalker::visit_entries() {
    WalkLevel& level = levels_.back();
    std::vector<ListedEntry> entries;
    keep(with_room([&] {
        entries.clear();
        return list_tree_directory(level.handle, entries);
    }));
    std::sort(entries.begin(), entries.end(),
              [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
    std::vector<ListedEntry> below;
    for (ListedEntry& entry : entries) {
        if (stop_.stop_requested()) return false;
        // Whatever is mounted there, a directory or a single file, is not the tree's: it is
        // neither entered, nor read, nor counted, nor copied, nor removed.
        if ((entry.kind == EntryKind::directory || entry.kind == EntryKind::regular) && entry.identity &&
            is_mount_point(top_identity(), level.handle, entry.name, *entry.identity)) {
            steps_.mount_point(*this, level, entry.name);
            continue;
        }
        if (entry.kind == EntryKind::directory) {
            if (steps_.found_directory(*this, level, entry)) below.push_back(std::move(entry));
            continue;
        }
        before_opening(entry.name);
        if (steps_.take_entry(*this, level, entry)) {
            // Listed as something else, it has become a directory since.
            entry.kind = EntryKind::directory;
            entry.identity.reset();
            below.push_back(std::move(entry));
        }
    }
    level.below.assign(std::make_move_iterator(below.rbegin()), std::make_move_iterator(below.rend()));
    return true;
}

// Goes down into the subdirectory of the deepest level, which is open, and takes its
// entries. False once the stop is set.
bool TreeWalker::enter(const ListedEntry& entry) {
    before_opening(entry.name);
    const WalkLevel& parent = levels_.back();
    WalkLevel level;
    level.name = entry.name;
    const std::optional<EntryIdentity> expected =
        steps_.checks_listed_identity() ? entry.identity : std::optional<EntryIdentity>();
    std::error_code error = with_room([&] {
        return open_tree_directory(parent.handle, entry.name, steps_.side(), expected, level.handle,
                                   level.identity);
    });
    // What the listing could not tell, or what has changed since it was taken, is looked at
    // once the directory is open: a mount there is not the tree's.
    if (!error && (!entry.identity || *entry.identity != level.identity) &&
        is_mount_point(top_identity(), parent.handle, entry.name, level.identity)) {
        level.close();
        steps_.mount_point(*this, parent, entry.name);
        return true;
    }
    if (!error && steps_.mirrored()) {
        error = with_room([&] {
            return open_tree_directory(parent.mirror, entry.name, TreeSide::target, std::nullopt,
                                       level.mirror, level.mirror_identity);
        });
    }
    if (error) {
        steps_.not_entered(*this, parent, entry, error);
        return true;
    }
    // The path text grows by one name per level, so no entry's path is put together name by
    // name: that would cost the square of the depth.
    level.path_length = path_.size();
    path_ += utf8_of(std::filesystem::path(entry.name));
    path_ += '/';
    levels_.push_back(std::move(level));
    close_by_level_rule();
    return visit_entries();
}

// One level deeper, each tier lets go of at most one level.
void TreeWalker::close_by_level_rule() {
    const std::size_t depth = levels_.size() - 1;
    if (lean_) {
        if (depth > 1) levels_[depth - 1].close();
        return;
    }
    std::size_t span = TIER_BASE;
    for (int tier = 0; tier < TIERS && span < depth; ++tier, span *= TIER_BASE) {
        if (!keeps_open(depth - span, depth)) levels_[depth - span].close();
    }
}

// Opens the deepest level again, name by name from the nearest open level above it, checking
// that each is still the directory the walk came down through, and keeping open what
// keeps_open names. Where that fails, the levels from there down are given up with what was
// left to enter below them, and false is returned.
bool TreeWalker::reopen() {
    const std::size_t depth = levels_.size() - 1;
    std::size_t level = depth;
    while (!levels_[level - 1].is_open()) --level;  // the top is always open
    TreeHandle passing;                             // a level on the way that does not stay open
    TreeHandle passing_mirror;
    for (; level <= depth; ++level) {
        const WalkLevel& above = levels_[level - 1];
        WalkLevel& again = levels_[level];
        TreeHandle handle;
        TreeHandle mirror;
        EntryIdentity identity;
        const bool from_above = above.is_open();
        const std::size_t keep = from_above ? level - 1 : SIZE_MAX;
        std::error_code error = with_room_keeping(keep, [&] {
            return open_tree_directory(from_above ? above.handle : passing, again.name, steps_.side(),
                                       again.identity, handle, identity);
        });
        if (!error && steps_.mirrored()) {
            error = with_room_keeping(keep, [&] {
                return open_tree_directory(from_above ? above.mirror : passing_mirror, again.name,
                                           TreeSide::target, again.mirror_identity, mirror, identity);
            });
        }
        if (error) {
            steps_.lost(*this, error);
            break;
        }
        if (level == depth || (!lean_ && keeps_open(level, depth))) {
            again.handle = std::move(handle);
            again.mirror = std::move(mirror);
        } else {
            passing = std::move(handle);
            passing_mirror = std::move(mirror);
        }
    }
    if (level > depth) return true;
    drop_levels(level);
    if (!levels_.back().is_open()) {
        levels_.back().handle = std::move(passing);
        levels_.back().mirror = std::move(passing_mirror);
    }
    return false;
}

// Goes back up out of the deepest level, whose entries are all taken.
void TreeWalker::leave() {
    WalkLevel done = std::move(levels_.back());
    drop_levels(levels_.size() - 1);
    if (steps_.leaves_through_parent() && !levels_.back().is_open()) {
        // Let go of first, so the way back up costs no handle more than the way down did.
        done.close();
        // A parent that cannot be opened again has moved away, and `done` with it: that is
        // not followed.
        if (!reopen()) return;
    }
    steps_.left(*this, levels_.back(), done);
}

}  // namespace platform::detail
