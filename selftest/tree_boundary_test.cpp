// Where the removal and the copy of a tree stop: at a mount point in it or over it, whatever
// it holds, and nowhere short of the bottom when descriptors are scarce. Mounts are made in
// a private mount namespace of a child (`unshare -m`), so any mount a test makes dies with
// the child, even one killed halfway; descriptor limits are set in the child before it runs.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/path.hpp"
#include "platform/testing.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/scratch_directory.hpp"
#include "support/suite.hpp"

namespace {

namespace fs = std::filesystem;
using selftest::names_in;
using selftest::read_file;
using selftest::write_file;

// Set in the child that runs a test again inside its own mount namespace: the scratch
// directory its parent made.
constexpr const char* IN_NAMESPACE = "PRIMER_SELFTEST_MOUNT_SCRATCH";

// A program of util-linux, or nothing where the system has none.
std::optional<fs::path> system_program(const char* name) {
    if (platform::executable_suffix() == ".exe") return std::nullopt;
    for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        const fs::path program = fs::path(folder) / name;
        if (fs::exists(program)) return program;
    }
    return std::nullopt;
}

// The arguments that run `program` in a new private mount namespace.
std::vector<std::string> in_namespace(const fs::path& program) {
    return {"--mount", "--propagation", "private", platform::utf8_of(program)};
}

// Why no namespace can be made here, or nothing when one can.
std::optional<std::string> no_namespace() {
    const std::optional<fs::path> unshare = system_program("unshare");
    if (!unshare) return "there is no unshare here to make a private mount namespace";
    std::vector<std::string> args = in_namespace(*system_program("true"));
    const selftest::ChildRun run = selftest::run_program(*unshare, args, {});
    if (run.status.code != 0 || run.status.signal != 0) {
        return "no private mount namespace can be made here: " + run.stderr_bytes;
    }
    return std::nullopt;
}

// What lies outside every tree, and must stay as it is.
const std::vector<std::string> OUTSIDE = {"inner/", "inner/deep=deep outside", "secret=not the tree's"};

void make_outside(const fs::path& outside) {
    fs::create_directories(outside / "inner");
    write_file(outside / "secret", "not the tree's");
    write_file(outside / "inner" / "deep", "deep outside");
}

// In the namespace: a tree with the outside directory mounted at "mnt" and at "z/deeper",
// walked with mount ids and as where the system tells none. Then a tree with the outside
// mounted over its top. Nothing mounted is counted, copied, entered or removed.
// The walks as the product runs them, or as on a system that tells no mount ids.
struct Walks {
    decltype(&platform::tree_file_bytes_ignoring_mount_ids) tree_file_bytes;
    decltype(&platform::copy_tree_ignoring_mount_ids) copy_tree;
    decltype(&platform::remove_tree_ignoring_mount_ids) remove_tree;
    decltype(&platform::tree_changed_ignoring_mount_ids) tree_changed;
};

Walks walks(bool ids_ignored) {
    if (ids_ignored) {
        return {platform::tree_file_bytes_ignoring_mount_ids, platform::copy_tree_ignoring_mount_ids,
                platform::remove_tree_ignoring_mount_ids, platform::tree_changed_ignoring_mount_ids};
    }
    return {[](const fs::path& root, platform::TreeSize& size, const std::stop_token& stop,
               const platform::TreeIdentity* expected) {
                return platform::tree_file_bytes(root, size, stop, expected);
            },
            [](const fs::path& from, const fs::path& to, std::uint64_t max_bytes,
               std::vector<platform::LeftOut>& left_out, const std::stop_token& stop,
               const platform::TreeIdentity* expected) {
                return platform::copy_tree(from, to, max_bytes, left_out, stop, expected);
            },
            [](const fs::path& path, const platform::TreeIdentity* expected,
               std::optional<platform::LeftWhole>& left) {
                return expected ? platform::remove_tree(path, *expected, left) : platform::remove_tree(path);
            },
            platform::tree_changed};
}

void walk_mounted_trees(const fs::path& scratch) {
    const fs::path outside = scratch / "outside";
    for (const bool ids_ignored : {false, true}) {
        SCOPED_TRACE(ids_ignored ? "telling mounts by device and the list of mounts" : "by mount id");
        const Walks walk = walks(ids_ignored);
        const fs::path root = scratch / (ids_ignored ? "tree-listed" : "tree-ids");
        fs::create_directories(root / "mnt");
        fs::create_directories(root / "z" / "deeper");
        write_file(root / "keep.txt", "kept");
        write_file(root / "z" / "f", "zf");
        write_file(root / "bound", "the file the mount hides");
        ASSERT_FALSE(platform::bind_mount(outside, root / "mnt"));
        ASSERT_FALSE(platform::bind_mount(outside, root / "z" / "deeper"));
        // A single file can be mounted too: it is no more the tree's than a directory is.
        ASSERT_FALSE(platform::bind_mount(outside / "secret", root / "bound"));
        platform::TreeIdentity made;
        ASSERT_FALSE(platform::tree_identity(root, made));

        platform::TreeSize size;
        EXPECT_FALSE(walk.tree_file_bytes(root, size, {}, &made));
        EXPECT_EQ(size.bytes, 6u);
        EXPECT_EQ(size.mount_points, 3u);

        const fs::path copy = scratch / (ids_ignored ? "copy-listed" : "copy-ids");
        std::vector<platform::LeftOut> left_out;
        EXPECT_FALSE(walk.copy_tree(root, copy, 1000, left_out, {}, &made));
        ASSERT_EQ(left_out.size(), 3u);
        EXPECT_EQ(left_out[0].path, "bound");
        EXPECT_EQ(left_out[0].kind, platform::LeftOutKind::mount_point);
        EXPECT_EQ(left_out[1].path, "mnt");
        EXPECT_EQ(left_out[1].kind, platform::LeftOutKind::mount_point);
        EXPECT_EQ(left_out[2].path, "z/deeper");
        EXPECT_EQ(left_out[2].kind, platform::LeftOutKind::mount_point);
        EXPECT_EQ(selftest::tree_listing(copy), (std::vector<std::string>{"keep.txt=kept", "z/", "z/f=zf"}));

        std::optional<platform::LeftWhole> left;
        EXPECT_EQ(walk.remove_tree(root, &made, left), std::errc::device_or_resource_busy);
        ASSERT_TRUE(left);
        // The first one met, in the order the system lists the top: the file or the directory.
        EXPECT_TRUE(left->path == root / "mnt" || left->path == root / "bound") << left->path;
        EXPECT_EQ(left->why, platform::LeftWholeWhy::mount_point);
        EXPECT_EQ(walk.remove_tree(root, nullptr, left), std::errc::device_or_resource_busy)
            << "without an identity too";
        // Only the way to the mounts is left, and what they show is the outside, whole.
        EXPECT_EQ(names_in(root), (std::vector<std::string>{"bound", "mnt", "z"}));
        EXPECT_EQ(names_in(root / "z"), std::vector<std::string>{"deeper"});
        EXPECT_EQ(selftest::tree_listing(root / "mnt"), OUTSIDE);
        EXPECT_EQ(selftest::tree_listing(outside), OUTSIDE);

        // The top itself mounted over: nothing is entered.
        const fs::path home = scratch / (ids_ignored ? "home-listed" : "home-ids");
        fs::create_directory(home);
        platform::TreeIdentity home_made;
        ASSERT_FALSE(platform::tree_identity(home, home_made));
        ASSERT_FALSE(platform::bind_mount(outside, home));
        std::optional<platform::LeftWholeWhy> changed;
        EXPECT_FALSE(walk.tree_changed(home, home_made, changed));
        EXPECT_EQ(changed, platform::LeftWholeWhy::mount_point);
        EXPECT_EQ(walk.copy_tree(home, scratch / "home-copy", 1000, left_out, {}, &home_made),
                  std::errc::device_or_resource_busy);
        EXPECT_FALSE(fs::exists(scratch / "home-copy"));
        EXPECT_EQ(walk.tree_file_bytes(home, size, {}, &home_made), std::errc::device_or_resource_busy);
        EXPECT_EQ(walk.remove_tree(home, &home_made, left), std::errc::device_or_resource_busy);
        ASSERT_TRUE(left);
        EXPECT_EQ(left->path, home);
        EXPECT_EQ(left->why, platform::LeftWholeWhy::mount_point);
        EXPECT_EQ(selftest::tree_listing(outside), OUTSIDE);
    }
}

TEST(MountPoints, AreNeitherCountedCopiedEnteredNorRemoved) {
    if (const char* scratch = std::getenv(IN_NAMESPACE)) {
        walk_mounted_trees(platform::path_from_utf8(scratch));
        return;
    }
    if (const std::optional<std::string> why = no_namespace()) GTEST_SKIP() << *why;
    const selftest::ScratchDirectory scratch;
    make_outside(scratch.path() / "outside");
    std::vector<std::string> args = in_namespace(selftest::built_program("selftest"));
    args.push_back("--gtest_filter=MountPoints.AreNeitherCountedCopiedEnteredNorRemoved");
    const selftest::ChildRun run =
        selftest::run_program(*system_program("unshare"), args, {{IN_NAMESPACE, scratch.text()}});
    EXPECT_EQ(run.status.code, 0u) << run.stdout_bytes << run.stderr_bytes;
    EXPECT_NE(run.stdout_bytes.find("[  PASSED  ] 1 test."), std::string::npos) << run.stdout_bytes;
    // The namespace and its mounts are gone with the child: what is left can be looked at, and removed.
    EXPECT_EQ(selftest::tree_listing(scratch.path() / "outside"), OUTSIDE);
}

// A home put in place of the one made is not entered, wherever the system mounts nothing.
TEST(MountPoints, AHomeReplacedIsLeftAsItIs) {
    const selftest::ScratchDirectory scratch;
    const fs::path home = scratch.path() / "home";
    fs::create_directory(home);
    platform::TreeIdentity made;
    ASSERT_FALSE(platform::tree_identity(home, made));
    fs::rename(home, scratch.path() / "away");
    fs::create_directory(home);
    write_file(home / "theirs", "not the case's");

    std::optional<platform::LeftWholeWhy> changed;
    EXPECT_FALSE(platform::tree_changed(home, made, changed));
    EXPECT_EQ(changed, platform::LeftWholeWhy::replaced);
    std::optional<platform::LeftWhole> left;
    EXPECT_EQ(platform::remove_tree(home, made, left), std::errc::device_or_resource_busy);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->path, home);
    EXPECT_EQ(left->why, platform::LeftWholeWhy::replaced);
    EXPECT_EQ(read_file(home / "theirs"), "not the case's");
    // The directory made, wherever it went, is still the one removed.
    EXPECT_FALSE(platform::remove_tree(scratch.path() / "away", made, left));
    EXPECT_FALSE(left);
    EXPECT_FALSE(fs::exists(scratch.path() / "away"));
}

// The suite run in a private mount namespace against a tool that leaves a mount in its home,
// or over it: the home stays, named in one warning with the mount and why; what is mounted
// stays whole; the evidence is a copy without the mount, which home.truncated names.
TEST(MountPoints, AHomeHeldByAMountIsNamedInAWarningAndLeft) {
    if (const std::optional<std::string> why = no_namespace()) GTEST_SKIP() << *why;
    constexpr const char* FAILING = "sentinel_present_no_emit";
    constexpr const char* FIRST_INSTALL = "first_install_emits_primer_and_writes_sentinel";
    const struct {
        const char* fault;
        const char* case_name;
        std::uint32_t status;
        const char* left;  // below the home, or "" for the home itself
        std::vector<std::string> kept_home;
        std::string truncated;
    } rows[] = {
        {"exit=2,bind_mount=",
         FAILING,
         101,
         "/mnt",
         {"last-seen-version.json"},
         "Not copied into home/, being neither files, directories nor links, or being mount points; each line is "
         "what the entry is, then its path:\n"
         "mount point mnt\n"},
        // Mounted over after the tool wrote its sentinel: the case finds none.
        {"bind_over_home=",
         FIRST_INSTALL,
         101,
         "",
         {},
         "Not copied: the case home is a mount point now, and nothing outside the home is read.\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        const selftest::ScratchDirectory scratch;
        const fs::path outside = scratch.path() / "outside";
        make_outside(outside);
        const fs::path evidence = scratch.path() / "evidence";
        std::vector<platform::EnvChange> env =
            selftest::fault_env(std::string(row.fault) + platform::utf8_of(outside));
        env.push_back({"PRIMER_EVIDENCE_DIR", platform::utf8_of(evidence)});
        std::vector<std::string> args = in_namespace(selftest::built_program("primer_first_run"));
        args.insert(args.end(), {"--exact", row.case_name});
        const selftest::SuiteRun run = selftest::run_suite(*system_program("unshare"), args, env);

        EXPECT_EQ(run.child.status.code, row.status) << run.child.stdout_bytes << run.child.stderr_bytes;
        EXPECT_EQ(selftest::tree_listing(outside), OUTSIDE);
        ASSERT_EQ(run.left_in_tmp.size(), 1u) << "the home stays";
        // The temporary directory is the suite's own, so its path is read from the warning.
        const std::string start = "warning: could not remove the case home \"";
        const std::string& err = run.child.stderr_bytes;
        ASSERT_TRUE(err.starts_with(start)) << err;
        const std::string home = err.substr(start.size(), err.find('"', start.size()) - start.size());
        EXPECT_EQ(fs::path(home).filename(), run.left_in_tmp[0]);
        EXPECT_EQ(err, start + home + "\": \"" + home + row.left +
                           "\" is a mount point, left so that nothing outside the home is removed\n");

        const fs::path folder = evidence / row.case_name;
        if (row.kept_home.empty()) {
            EXPECT_FALSE(fs::exists(folder / "home"));
        } else {
            EXPECT_EQ(names_in(folder / "home"), row.kept_home);
        }
        EXPECT_EQ(read_file(folder / "home.truncated"), row.truncated);
    }
}

// Lets the process open only a few more descriptors for as long as it lives.
class FewDescriptors {
public:
    explicit FewDescriptors(std::size_t more) { refused_ = platform::limit_open_handles(more, previous_); }
    ~FewDescriptors() {
        if (!refused_) platform::restore_open_handle_limit(previous_);
    }
    FewDescriptors(const FewDescriptors&) = delete;
    FewDescriptors& operator=(const FewDescriptors&) = delete;
    const std::error_code& refused() const { return refused_; }

private:
    std::uint64_t previous_ = 0;
    std::error_code refused_;
};

// Makes a chain of directories "d" `depth` deep at `root`, each level above the bottom with a
// directory "e" holding a file "f" of `side`, and the bottom a file "bottom", so a walk comes
// back up through every level to enter its "e".
void make_side_chain(const fs::path& root, std::size_t depth, const std::string& side) {
    fs::path level = root;
    for (std::size_t i = 0; i < depth; ++i) {
        fs::create_directories(level / "e");
        write_file(level / "e" / "f", side);
        level /= "d";
    }
    fs::create_directory(level);
    write_file(level / "bottom", "the bottom");
}

// A chain of directories "d" 300 deep with a directory "e" holding a file at every level, so
// the walks come back up through levels they let go of: counted, copied and removed whole
// with a handful of descriptors to spare, as few as each walk needs at one time.
TEST(DescriptorLimits, WalksGoOnWithAHandfulOfDescriptors) {
    {
        const FewDescriptors probe(64);
        if (probe.refused() == std::errc::not_supported)
            GTEST_SKIP() << "this system sets no descriptor limit";
    }
    constexpr std::size_t DEPTH = 300;
    const selftest::ScratchDirectory scratch;
    const fs::path root = scratch.path() / "tree";
    make_side_chain(root, DEPTH, "side");
    const std::uint64_t bytes = 4 * DEPTH + 10;
    const fs::path copy = scratch.path() / "copy";

    std::error_code counted;
    std::error_code copied;
    std::error_code removed;
    std::uint64_t total = 0;
    std::vector<platform::LeftOut> left_out;
    {
        // Each with its own room: copying holds a source and a copy handle per level.
        const FewDescriptors few(6);
        ASSERT_FALSE(few.refused()) << few.refused().message();
        counted = platform::tree_file_bytes(root, total);
        copied = platform::copy_tree(root, copy, 1'000'000, left_out);
    }
    std::uint64_t copy_total = 0;
    EXPECT_FALSE(platform::tree_file_bytes(copy, copy_total));
    EXPECT_EQ(copy_total, bytes) << "the copy is whole";
    {
        const FewDescriptors few(3);
        removed = platform::remove_tree(copy);
    }
    EXPECT_FALSE(counted) << counted.message();
    EXPECT_EQ(total, bytes);
    EXPECT_FALSE(copied) << copied.message();
    EXPECT_EQ(left_out.size(), 0u);
    EXPECT_FALSE(removed) << removed.message();
    EXPECT_FALSE(fs::exists(copy));
}

// A level the walk let go of, by the levels it keeps open or because descriptors ran out, is
// opened again on the way back up only as the directory it came down through: while the walk
// is at the bottom, the second level moves away and another directory of the same name and
// shape takes its place. Nothing of that one is removed or copied; the removal leaves the way
// down to it, and the copy reports the level it lost.
TEST(DescriptorLimits, ADirectoryPutInPlaceOfALevelLetGoOfIsNeverTakenForIt) {
    // Deeper than the levels a walk keeps open, so the second is opened again from the top.
    constexpr std::size_t DEPTH = 40;
    const struct {
        const char* why;
        std::optional<std::size_t> copy_room;  // descriptors to spare; none: no limit
        std::optional<std::size_t> removal_room;
    } rows[] = {
        {"let go of by the levels kept open", std::nullopt, std::nullopt},
        {"let go of as descriptors ran out", 6, 3},
    };
    std::string bottom;
    for (std::size_t i = 0; i < DEPTH; ++i) bottom += "d/";
    bottom += "bottom";
    std::string skipped;
    for (const auto& row : rows) {
        for (const bool removing : {false, true}) {
            SCOPED_TRACE(std::string(row.why) + (removing ? ", removed" : ", copied"));
            const selftest::ScratchDirectory scratch;
            const fs::path root = scratch.path() / "tree";
            make_side_chain(root, DEPTH, "side");
            const fs::path theirs = scratch.path() / "theirs";
            make_side_chain(theirs, DEPTH - 2, "theirs");
            const std::vector<std::string> their_listing = selftest::tree_listing(theirs);
            write_file(scratch.path() / "keep", "outside the tree");
            const fs::path second = root / "d" / "d";

            // Two renames, which take no descriptor of the few left.
            int swaps = 0;
            std::error_code refused;
            const platform::TreeWalkHook swap = [&](const std::string& relative) {
                if (relative != bottom) return;
                ++swaps;
                fs::rename(second, scratch.path() / "away", refused);
                if (!refused) fs::rename(theirs, second, refused);
            };
            const fs::path copy = scratch.path() / "copy";
            std::vector<platform::LeftOut> left_out;
            std::error_code walked;
            {
                std::optional<FewDescriptors> few;
                if (const std::optional<std::size_t> room = removing ? row.removal_room : row.copy_room) {
                    few.emplace(*room);
                    if (few->refused() == std::errc::not_supported) {
                        skipped = "this system sets no descriptor limit";
                        continue;
                    }
                    ASSERT_FALSE(few->refused()) << few->refused().message();
                }
                walked = removing ? platform::remove_tree_watched(swap, root)
                                  : platform::copy_tree_watched(swap, root, copy, 1'000'000, left_out);
            }
            EXPECT_EQ(swaps, 1);
            if (refused && platform::executable_suffix() == ".exe") {
                skipped = "this system refuses to move a directory while the walk holds one below it: " +
                          refused.message();
                continue;
            }
            ASSERT_FALSE(refused) << refused.message();

            EXPECT_EQ(selftest::tree_listing(second), their_listing) << "the replacement is left whole";
            EXPECT_EQ(read_file(scratch.path() / "keep"), "outside the tree");
            if (removing) {
                EXPECT_EQ(walked, std::errc::directory_not_empty) << walked.message();
                EXPECT_EQ(names_in(root), std::vector<std::string>{"d"});
                EXPECT_EQ(names_in(root / "d"), std::vector<std::string>{"d"});
            } else {
                EXPECT_EQ(walked, std::errc::no_such_file_or_directory) << walked.message();
                EXPECT_EQ(left_out.size(), 0u);
                const std::vector<std::string> copied = selftest::tree_listing(copy);
                for (const std::string& entry : copied) EXPECT_FALSE(entry.ends_with("=theirs")) << entry;
                // The walk went on below where the level moved, and above it.
                EXPECT_NE(std::find(copied.begin(), copied.end(), bottom + "=the bottom"), copied.end());
                EXPECT_NE(std::find(copied.begin(), copied.end(), "e/f=side"), copied.end());
            }
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << "some rows were not walked: " << skipped;
}

// The lowest soft limit on descriptors, from 8 up, at which the suite runs a case to a pass.
std::optional<unsigned> lowest_limit_that_runs(const fs::path& prlimit) {
    for (unsigned limit = 8; limit <= 64; ++limit) {
        const selftest::SuiteRun run =
            selftest::run_suite(prlimit, {"--nofile=" + std::to_string(limit),
                                          platform::utf8_of(selftest::built_program("primer_first_run")),
                                          "--exact", "first_install_emits_primer_and_writes_sentinel"});
        if (run.child.status.code == 0 && run.child.status.signal == 0) return limit;
    }
    return std::nullopt;
}

// At the lowest descriptor limit at which a case still runs, a home 300 directories deep is
// removed, and its evidence copied whole.
TEST(DescriptorLimits, DeepHomesAreRemovedAndCopiedAtTheLowestLimitCasesRunAt) {
    const std::optional<fs::path> prlimit = system_program("prlimit");
    if (!prlimit) GTEST_SKIP() << "there is no prlimit here to set a child's descriptor limit";
    const std::optional<unsigned> limit = lowest_limit_that_runs(*prlimit);
    ASSERT_TRUE(limit) << "no case ran with up to 64 descriptors";
    SCOPED_TRACE("at " + std::to_string(*limit) + " descriptors");
    constexpr std::size_t DEPTH = 300;
    const std::vector<std::string> args = {"--nofile=" + std::to_string(*limit),
                                           platform::utf8_of(selftest::built_program("primer_first_run")),
                                           "--exact", "sentinel_present_no_emit"};

    const selftest::SuiteRun plain =
        selftest::run_suite(*prlimit, args, selftest::fault_env("deep_tree=300"));
    selftest::expect_ended(plain, 0);

    // Past the cap, so the home is copied, not moved.
    const selftest::ScratchDirectory scratch;
    std::vector<platform::EnvChange> env = selftest::fault_env("deep_tree=300,home_file=4096,exit=2");
    env.push_back({"PRIMER_EVIDENCE_DIR", scratch.text()});
    env.push_back({"PRIMER_EVIDENCE_MAX_BYTES", "3000"});
    const selftest::SuiteRun kept = selftest::run_suite(*prlimit, args, env);
    selftest::expect_ended(kept, 101);
    const fs::path home = scratch.path() / "sentinel_present_no_emit" / "home";
    EXPECT_EQ(names_in(home), (std::vector<std::string>{"d", "last-seen-version.json"}));
    std::size_t depth = 0;
    for (fs::recursive_directory_iterator it(home / "d"), end; it != end; ++it) {
        EXPECT_EQ(it->path().filename(), "d");
        ++depth;
    }
    EXPECT_EQ(depth + 1, DEPTH);
    EXPECT_EQ(read_file(scratch.path() / "sentinel_present_no_emit" / "home.truncated"),
              "Left out of home/, whose files may take at most 3000 bytes (PRIMER_EVIDENCE_MAX_BYTES); each "
              "line is a file's size in bytes, then its path:\n"
              "4097 big\n");
}

}  // namespace
