// The one walk of a tree, below removal, the copy and the size count; for platform's own
// files only. It owns every rule the three share: entries opened relative to the directory
// holding them and never through a link, each checked to be what the walk takes it for, no
// mount point entered, any depth within the handles left, and levels let go of and opened
// again name by name from a level still held, each checked to be the directory the walk came
// down through, so a tree moved while walked is never left through the way it moved. What a
// walk does to an entry is its WalkSteps; what differs between the OSes is in tree_entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/tree_entry.hpp"

namespace platform::detail {

// What the self-tests hand a walk; the product hands none.
struct WalkObserver {
    // Called with the path of an entry below the top (UTF-8, '/' between names) just before
    // the walk opens, enters or removes it, so a test can change the tree at that very moment.
    std::function<void(const std::string& relative)> before_opening;
    // Mount points are told as on a system that gives no mount ids: by device and the
    // system's list of mounts alone.
    bool mount_ids_ignored = false;
};

// The identity `identity` as mount points are told by under `observer`: without its mount id
// where the observer ignores them, which leaves only the device and the list of mounts.
EntryIdentity as_mounts_are_told(EntryIdentity identity, const WalkObserver* observer);

// One directory on the way down from the top of the tree, with its mirror when the walk
// writes a second tree as it goes (the copy).
struct WalkLevel {
    EntryName name;               // its name in the level above; empty for the top
    std::size_t path_length = 0;  // of the walk's path text above this level
    EntryIdentity identity;
    EntryIdentity mirror_identity;
    TreeHandle handle;  // open, with the mirror, for the levels keeps_open names
    TreeHandle mirror;
    std::vector<ListedEntry> below;  // subdirectories still to enter, the next one last

    bool is_open() const { return handle.is_open(); }
    void close() {
        handle.reset();
        mirror.reset();
    }
};

class TreeWalker;

// How the open top, of the identity `found`, stands to the directory `expected` names: the
// same (nothing), mounted over, or another directory in its place.
std::optional<LeftWholeWhy> top_change(const EntryIdentity& expected, const TreeHandle& top,
                                       const EntryIdentity& found, const WalkObserver* observer);

// What one kind of walk does at the entries the walker hands it.
class WalkSteps {
public:
    virtual ~WalkSteps() = default;

    // How the walk opens the directories it enters.
    virtual TreeSide side() const = 0;
    // Whether each level has a mirror, opened for writing beside it.
    virtual bool mirrored() const { return false; }
    // Whether a directory entered must be the very one the listing showed; a removal takes
    // whatever directory is in its place, which is inside the tree all the same.
    virtual bool checks_listed_identity() const { return true; }
    // A subdirectory of `level` found in its listing; false: it is not entered.
    virtual bool found_directory(TreeWalker&, const WalkLevel&, const ListedEntry&) { return true; }
    // An entry of `level` that is no directory: a file, a link, a pipe, a device.
    // Returns true when it has turned out to be a directory after all, to be entered.
    virtual bool take_entry(TreeWalker& walk, const WalkLevel& level, const ListedEntry& entry) = 0;
    // A mount point listed in `level`, never entered.
    virtual void mount_point(TreeWalker& walk, const WalkLevel& level, const EntryName& name) = 0;
    // The subdirectory `entry` of `level` could not be entered, with `error`.
    virtual void not_entered(TreeWalker& walk, const WalkLevel& level, const ListedEntry& entry,
                             const std::error_code& error) = 0;
    // Whether a level is left through its parent, which is then opened again when it was let
    // go of: a removal removes the level from there.
    virtual bool leaves_through_parent() const { return false; }
    // The walk has gone back up out of `done`, whose entries are all taken; `parent` is open
    // where leaves_through_parent says so.
    virtual void left(TreeWalker&, WalkLevel& /*parent*/, WalkLevel& /*done*/) {}
    // A level let go of could not be opened again, with `error`: the walk goes on without it.
    virtual void lost(TreeWalker& walk, const std::error_code& error) = 0;
};

// Walks a tree level by level, each directory's entries in name order, entering directories
// only, never links. The walk is a loop over a list of levels, never recursion, so a deep
// tree costs no stack; only the levels keeps_open names hold their handles, so it costs few
// handles either.
class TreeWalker {
public:
    TreeWalker(WalkSteps& steps, std::stop_token stop, const WalkObserver* observer)
        : steps_(steps),
          stop_(std::move(stop)),
          observer_(observer) {}

    // Walks the tree below the open top, which is handed back, still open, at the end. The
    // first failure met, or std::errc::interrupted once the stop is set.
    std::error_code run(WalkLevel& top);

    // Keeps the first failure a step meets; the walk carries on past it.
    void keep(const std::error_code& error) { keep_first_error(first_, error); }

    // The identity of the walk's top, as mount points below it are told by.
    EntryIdentity top_identity() const { return as_mounts_are_told(levels_.front().identity, observer_); }

    // The path below the top of an entry of the deepest level, in UTF-8 with '/' between
    // the names.
    std::string relative_text(const EntryName& name) const;

    // The same entry below `top`, as a path.
    std::filesystem::path path_below(const std::filesystem::path& top, const EntryName& name) const;

    // Tells the observer, where there is one, that the entry of the deepest level is about to
    // be opened, entered or removed.
    void before_opening(const EntryName& name) const;

    // Runs the open, and when the process has run out of handles, lets go of every level that
    // can be opened again (all but the top and the deepest) and runs it once more. From then
    // on the walk keeps only the top and the deepest level open: handles are scarce.
    template <typename Open>
    std::error_code with_room(Open open) {
        return with_room_keeping(levels_.size() - 1, open);
    }

private:
    template <typename Open>
    std::error_code with_room_keeping(std::size_t keep, Open open) {
        std::error_code error = open();
        if (!is_out_of_handles(error)) return error;
        return let_go_of_levels(keep) ? open() : error;
    }

    bool let_go_of_levels(std::size_t keep);
    void drop_levels(std::size_t depth);
    bool visit_entries();
    bool enter(const ListedEntry& entry);
    void close_by_level_rule();
    bool reopen();
    void leave();

    WalkSteps& steps_;
    std::stop_token stop_;
    const WalkObserver* observer_;
    std::vector<WalkLevel> levels_;
    std::string path_;  // the names of the levels below the top, each followed by '/'
    std::error_code first_;
    bool lean_ = false;  // handles ran out once: only the top and the deepest level stay open
};

// The public walks of files.hpp with an observer, which the self-tests hand in through
// platform/testing.hpp; the product passes none.
std::error_code remove_tree_at(const std::filesystem::path& path, const TreeIdentity* expected,
                               std::optional<LeftWhole>& left, const WalkObserver* observer);
std::error_code tree_file_bytes_at(const std::filesystem::path& root, TreeSize& size,
                                   const std::stop_token& stop, const TreeIdentity* expected,
                                   const WalkObserver* observer);
std::error_code copy_tree_at(const std::filesystem::path& from, const std::filesystem::path& to,
                             std::uint64_t max_bytes, std::vector<LeftOut>& left_out,
                             const std::stop_token& stop, const TreeIdentity* expected,
                             const WalkObserver* observer);
std::error_code tree_changed_at(const std::filesystem::path& path, const TreeIdentity& expected,
                                std::optional<LeftWholeWhy>& changed, const WalkObserver* observer);
// write_file_in, whose observer is called with the file's name once a plain file was found
// there and just before it is opened to be replaced.
WriteResult write_file_in_at(const std::filesystem::path& folder, const std::filesystem::path& name,
                             std::string_view bytes, WriteMode mode, const TreeIdentity* folder_made,
                             const WalkObserver* observer);

}  // namespace platform::detail
