
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "platform/testing.hpp"
#include "platform/thread.hpp"
#include "runner/text/utf8.hpp"
#include "support/bound_user.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/hold_gate.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_directory.hpp"
#include "support/working_directory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using selftest::read_file;
using selftest::ScopedEnv;
using selftest::ScratchDirectory;
using selftest::write_file;

// ---- files ----

TEST(Files, OutputFileReplacesTheOldContentAndWritesThrough) {
    ScratchDirectory dir;
    const fs::path path = dir.path() / "out.txt";
    write_file(path, "older and longer content");
    platform::OutputFile file;
    ASSERT_FALSE(file.create(path));
    EXPECT_TRUE(file.is_open());
    ASSERT_FALSE(file.write("new\r\n"));
    EXPECT_EQ(read_file(path), "new\r\n") << "no buffer holds it back";
    ASSERT_FALSE(file.write(std::string("nul\0end", 7)));
    EXPECT_FALSE(file.close());
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(read_file(path), std::string("new\r\nnul\0end", 12));
    EXPECT_EQ(file.write("x"), std::errc::bad_file_descriptor);
    EXPECT_FALSE(file.close()) << "closing a closed file succeeds";
}

TEST(Files, ReadFileGivesEveryByte) {
    ScratchDirectory dir;
    const std::string bytes = std::string("a\r\n\0\xff\x1a", 6) + std::string(200'000, 'z');
    write_file(dir.path() / "in.bin", bytes);
    std::string read;
    ASSERT_FALSE(platform::read_file(dir.path() / "in.bin", read));
    EXPECT_EQ(read, bytes);
    write_file(dir.path() / "empty", "");
    ASSERT_FALSE(platform::read_file(dir.path() / "empty", read));
    EXPECT_EQ(read, "");
}

TEST(Files, ReadFileTakesAtMostTheLimitAndSaysWhenThereIsMore) {
    ScratchDirectory dir;
    write_file(dir.path() / "ten", "0123456789");
    write_file(dir.path() / "empty", "");
    // Past the first read's size, so the reads that follow grow and meet the limit too.
    std::string large;
    for (int i = 0; i < 10000; ++i) large += static_cast<char>('a' + i % 26);
    write_file(dir.path() / "large", large);
    const struct {
        const char* file;
        std::size_t max_bytes;
        bool too_large;
        std::string kept;
    } rows[] = {
        {"ten", 10, false, "0123456789"},
        {"ten", 9, true, "012345678"},
        {"ten", 0, true, ""},
        {"empty", 0, false, ""},
        {"large", 10000, false, large},
        {"large", 9999, true, large.substr(0, 9999)},
        {"large", 4096, true, large.substr(0, 4096)},
        {"large", 4097, true, large.substr(0, 4097)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.file) + " " + std::to_string(row.max_bytes));
        std::string read;
        const std::error_code error = platform::read_file(dir.path() / row.file, read, row.max_bytes);
        EXPECT_EQ(error == std::errc::file_too_large, row.too_large) << error.message();
        EXPECT_EQ(read, row.kept);
    }
}

TEST(Files, WriteFileMakesTheFileHoldExactlyTheBytes) {
    ScratchDirectory dir;
    write_file(dir.path() / "longer", "older and longer content");
    write_file(dir.path() / "emptied", "older content");
    const struct {
        const char* file;
        std::string bytes;
    } rows[] = {
        {"new", std::string("a\r\n\0\xff\x1a", 6)},
        {"longer", "short"},
        {"emptied", ""},
        {"large", std::string(300'000, 'z')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        ASSERT_FALSE(platform::write_file(dir.path() / row.file, row.bytes));
        EXPECT_EQ(read_file(dir.path() / row.file), row.bytes);
    }
}

TEST(Files, ErrorsNameWhatWentWrong) {
    ScratchDirectory dir;
    platform::OutputFile file;
    EXPECT_EQ(file.create(dir.path() / "missing" / "out.txt"), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(platform::write_file(dir.path() / "missing" / "out.txt", "x"),
              std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    EXPECT_TRUE(platform::write_file(dir.path(), "x")) << "a directory is no file to write";
    std::string read = "stale";
    EXPECT_EQ(platform::read_file(dir.path() / "missing.txt", read), std::errc::no_such_file_or_directory);
    EXPECT_EQ(read, "");
    EXPECT_TRUE(platform::read_file(dir.path(), read)) << "a directory is no file to read";
}

// ---- environment ----

TEST(Env, SetGetRemoveRoundTrip) {
    const std::string name = "PLATFORM_TEST_ROUND_TRIP";
    ScopedEnv env;
    env.keep(name);
    for (const std::string value : {"plain", "", "a=b=c", "caf\xc3\xa9 \xe2\x82\xac", " spaced \t"}) {
        SCOPED_TRACE(value);
        ASSERT_FALSE(platform::set_env(name, value));
        EXPECT_EQ(platform::get_env(name), std::optional<std::string>(value));
        ASSERT_FALSE(platform::remove_env(name));
        EXPECT_EQ(platform::get_env(name), std::nullopt);
    }
    EXPECT_FALSE(platform::remove_env(name)) << "removing an unset variable succeeds";
}

TEST(Env, RejectsWhatTheEnvironmentCannotHold) {
    using namespace std::string_literals;
    struct Row {
        std::string name;
        std::optional<std::string> value;  // none: remove the variable
    };
    const Row rows[] = {
        {"", "v"},
        {"", std::nullopt},
        {"PLATFORM_TEST=EQ", "v"},
        {"PLATFORM_TEST=EQ", std::nullopt},
        {"PLATFORM_TEST\0NUL"s, "v"},
        {"PLATFORM_TEST\0NUL"s, std::nullopt},
        {"PLATFORM_TEST_NUL_VALUE", "a\0b"s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.name) + " " + testing::PrintToString(row.value));
        const std::error_code ec =
            row.value ? platform::set_env(row.name, *row.value) : platform::remove_env(row.name);
        EXPECT_EQ(ec, std::errc::invalid_argument);
    }
    EXPECT_EQ(platform::get_env("PLATFORM_TEST"), std::nullopt);
    EXPECT_EQ(platform::get_env("PLATFORM_TEST_NUL_VALUE"), std::nullopt);
}

TEST(Env, EnvironmentListsAVariableJustSet) {
    const std::string name = "PLATFORM_TEST_LISTED";
    ScopedEnv env;
    env.keep(name);
    ASSERT_FALSE(platform::set_env(name, "x=1"));
    int found = 0;
    for (const auto& [entry_name, value] : platform::environment()) {
        if (entry_name != name) continue;
        ++found;
        EXPECT_EQ(value, "x=1");
    }
    EXPECT_EQ(found, 1);
}

TEST(Env, UnpairedSurrogatesKeepTheirBytes) {
    // The three-byte forms of lone surrogates are what an OS with UTF-16 variables hands out
    // for such a value; they must read back exactly, as must ordinary text around them.
    const std::string name = "PLATFORM_TEST_SURROGATES";
    ScopedEnv env;
    env.keep(name);
    for (const std::string value : {"\xed\xa0\x80", "a\xed\xbf\xbfz", "\xed\xb0\x80\xed\xa0\x80",
                                    "\xf0\x9f\x99\x82 caf\xc3\xa9 \xed\xa0\xbd"}) {
        SCOPED_TRACE(testing::PrintToString(value));
        ASSERT_FALSE(platform::set_env(name, value));
        EXPECT_EQ(platform::get_env(name), std::optional<std::string>(value));
        int listed = 0;
        for (const auto& [entry_name, entry_value] : platform::environment()) {
            if (entry_name != name) continue;
            ++listed;
            EXPECT_EQ(entry_value, value);
        }
        EXPECT_EQ(listed, 1);
    }
}

TEST(Env, BytesThatAreNotTextNeverReadBackAsText) {
    const std::string name = "PLATFORM_TEST_NOT_TEXT";
    ScopedEnv env;
    env.keep(name);
    // The last two are a surrogate pair written as two lone halves, once with a stray
    // byte in front: stored side by side they must not become one character.
    for (const std::string value : {"\xff", "caf\xe9", "\xc3", "\xe2\x82", "\x80 lone continuation",
                                    "\xed\xa0\x80\xed\xb0\x80", "\xff\xed\xb0\x80"}) {
        SCOPED_TRACE(testing::PrintToString(value));
        ASSERT_FALSE(platform::set_env(name, value));
        const std::optional<std::string> back = platform::get_env(name);
        ASSERT_TRUE(back.has_value());
        EXPECT_FALSE(runner::text::is_valid_utf8(*back)) << testing::PrintToString(*back);
    }
}

// ---- files ----

TEST(PrivateDirectory, IsCreatedForItsOwnerOnly) {
    ScratchDirectory scratch;
    const fs::path dir = scratch.path() / "private";
    ASSERT_FALSE(platform::create_private_directory(dir));
    EXPECT_TRUE(fs::is_directory(dir));
    // Where the OS keeps access in mode bits they must say owner-only; elsewhere
    // access lists carry the rule and std::filesystem cannot see them.
    if (platform::executable_suffix().empty()) {
        EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    }
}

TEST(PrivateDirectory, RefusesANameAlreadyTaken) {
    ScratchDirectory scratch;
    const fs::path dir = scratch.path() / "taken";
    const fs::path file = scratch.path() / "file";
    ASSERT_FALSE(platform::create_private_directory(dir));
    write_file(dir / "kept", "kept");
    write_file(file, "file");
    EXPECT_EQ(platform::create_private_directory(dir), std::errc::file_exists);
    EXPECT_EQ(platform::create_private_directory(file), std::errc::file_exists);
    EXPECT_EQ(read_file(dir / "kept"), "kept");
}

TEST(RemoveTree, RemovesANestedTree) {
    ScratchDirectory scratch;
    const fs::path root = scratch.path() / "root";
    fs::create_directories(root / "a" / "b" / "c");
    fs::create_directories(root / "empty");
    write_file(root / "top", "1");
    write_file(root / "a" / "mid", "2");
    write_file(root / "a" / "b" / "c" / "deep", "3");
    EXPECT_FALSE(platform::remove_tree(root));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
}

TEST(RemoveTree, RemovesLinksButNotWhatTheyPointAt) {
    ScratchDirectory scratch;
    const fs::path outside = scratch.path() / "outside";
    fs::create_directories(outside / "sub");
    write_file(outside / "keep", "keep me");
    write_file(outside / "sub" / "keep", "keep me too");

    const fs::path root = scratch.path() / "root";
    fs::create_directories(root / "inner");
    std::error_code ec;
    fs::create_directory_symlink(outside, root / "dir_link", ec);
    if (ec) GTEST_SKIP() << "this system refuses symbolic links: " << ec.message();
    fs::create_directory_symlink(outside / "sub", root / "inner" / "sub_link");
    fs::create_symlink(outside / "keep", root / "inner" / "file_link");
    const fs::path root_link = scratch.path() / "root_link";
    fs::create_directory_symlink(outside, root_link);

    EXPECT_FALSE(platform::remove_tree(root));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_FALSE(platform::remove_tree(root_link));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_link)));

    EXPECT_EQ(read_file(outside / "keep"), "keep me");
    EXPECT_EQ(read_file(outside / "sub" / "keep"), "keep me too");
}

// Every entry is looked at on its own, whatever its directory's listing tells of its type.
TEST(RemoveTree, RemovesATreeOfEveryKindOfEntryAndKeepsWhatItsLinksLeadTo) {
    ScratchDirectory scratch;
    const fs::path outside = scratch.path() / "outside";
    fs::create_directories(outside / "sub");
    write_file(outside / "sub" / "keep", "keep me");
    const fs::path root = scratch.path() / "root";
    fs::create_directories(root / "a" / "b");
    fs::create_directories(root / "empty");
    write_file(root / "top", "1");
    write_file(root / "a" / "b" / "deep", "2");
    std::error_code ec;
    fs::create_directory_symlink(outside, root / "a" / "dir_link", ec);
    if (ec) GTEST_SKIP() << "this system refuses symbolic links: " << ec.message();
    fs::create_symlink(outside / "sub" / "keep", root / "file_link");
    const std::error_code fifo = platform::make_fifo(root / "a" / "pipe");
    ASSERT_TRUE(!fifo || fifo == std::errc::not_supported) << fifo.message();

    const std::error_code removed = platform::remove_tree(root);
    EXPECT_FALSE(removed) << removed.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_EQ(read_file(outside / "sub" / "keep"), "keep me");
}

// Copies within budgets that take all, some or none of the files: directories at every
// depth, a link out kept as a link, files past the budget listed in walk order.
TEST(CopyTree, CopiesWithinTheBudgetAndKeepsLinksAsLinks) {
    ScratchDirectory scratch;
    const fs::path outside = scratch.path() / "outside";
    fs::create_directories(outside);
    write_file(outside / "secret", "not the tree's");
    const fs::path root = scratch.path() / "root";
    fs::create_directories(root / "sub" / "deeper");
    write_file(root / "a.txt", std::string(10, 'a'));
    write_file(root / "sub" / "b.txt", std::string(20, 'b'));
    write_file(root / "sub" / "deeper" / "c.txt", std::string(30, 'c'));
    const bool linked = !platform::make_directory_link(root / "link", outside);

    std::uint64_t total = 0;
    EXPECT_FALSE(platform::tree_file_bytes(root, total));
    EXPECT_EQ(total, 60u);

    const struct {
        std::uint64_t budget;
        std::vector<std::string> copied;  // below the copy's top, '/' between names
        std::vector<std::pair<std::string, std::uint64_t>> left_out;
    } rows[] = {
        {60, {"a.txt", "sub/b.txt", "sub/deeper/c.txt"}, {}},
        {35, {"a.txt", "sub/b.txt"}, {{"sub/deeper/c.txt", 30}}},
        {5, {}, {{"a.txt", 10}, {"sub/b.txt", 20}, {"sub/deeper/c.txt", 30}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.budget);
        const fs::path copy = scratch.path() / ("copy" + std::to_string(row.budget));
        std::vector<platform::LeftOut> left_out;
        EXPECT_FALSE(platform::copy_tree(root, copy, row.budget, left_out));
        std::vector<std::pair<std::string, std::uint64_t>> left;
        for (const platform::LeftOut& file : left_out) left.emplace_back(file.path, file.bytes);
        EXPECT_EQ(left, row.left_out);
        for (const std::string name : {"a.txt", "sub/b.txt", "sub/deeper/c.txt"}) {
            const fs::path file = copy / platform::path_from_utf8(name);
            const bool wanted = std::find(row.copied.begin(), row.copied.end(), name) != row.copied.end();
            EXPECT_EQ(fs::exists(file), wanted) << name;
            if (wanted) {
                EXPECT_EQ(read_file(file), read_file(root / platform::path_from_utf8(name)));
            }
        }
        EXPECT_TRUE(fs::is_directory(copy / "sub" / "deeper"));
        if (linked) {
            EXPECT_EQ(read_file(copy / "link" / "secret"), "not the tree's");  // it leads out
        }
    }
    // Once what the links lead to is gone, nothing of it is left in the copies.
    fs::remove_all(outside);
    for (const auto& row : rows) {
        EXPECT_FALSE(fs::exists(scratch.path() / ("copy" + std::to_string(row.budget)) / "link" / "secret"));
    }

    const fs::path moved = scratch.path() / "moved";
    EXPECT_FALSE(platform::move_tree(root, moved));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(read_file(moved / "sub" / "deeper" / "c.txt"), std::string(30, 'c'));
    EXPECT_TRUE(platform::move_tree(root, scratch.path() / "again"));  // nothing left to move
}

TEST(RemoveTree, SucceedsWhenNothingIsThere) {
    ScratchDirectory scratch;
    EXPECT_FALSE(platform::remove_tree(scratch.path() / "never_created"));
}

// What a tool may leave in its home: a chain of nested directories "d" with a link to a
// directory outside the tree halfway down, and files at its bottom; with side directories,
// each level also holds a directory "e" after the chain's "d", with a file in it.
struct Litter {
    const char* what;
    std::size_t depth;
    std::size_t files;
    bool side_directories = false;
};

// Goes down a chain of directories "d" from `root`, handing `visit` each level's path and
// depth, the bottom's (at `depth`) included; `visit` may make the next level. A POSIX call
// names at most 4096 bytes, so there each level is visited from inside the level above.
// Under wine a working directory that deep leaves the process unable to start threads, so
// on Windows each level is named by its whole path, in the form without the length limit of
// ordinary paths.
void for_each_level(const fs::path& root, std::size_t depth,
                    const std::function<void(const fs::path& level, std::size_t at)>& visit) {
    const bool windows = platform::executable_suffix() == ".exe";
    std::optional<selftest::WorkingDirectory> inside;
    if (!windows) inside.emplace(root);
    fs::path level = windows ? fs::path(R"(\\?\)") += fs::absolute(root) : fs::path(".");
    for (std::size_t at = 0;; ++at) {
        visit(level, at);
        if (at == depth) return;
        if (windows) {
            level /= "d";
        } else {
            fs::current_path("d");
        }
    }
}

// Makes the litter. Returns why the link could not be made, if it could not.
std::error_code make_litter(const fs::path& root, const Litter& litter, const fs::path& outside) {
    fs::create_directory(root);
    std::error_code link_refused;
    for_each_level(root, litter.depth, [&](const fs::path& level, std::size_t at) {
        if (at == litter.depth) {
            for (std::size_t i = 0; i < litter.files; ++i) {
                write_file(level / ("f" + std::to_string(i)), std::to_string(i));
            }
            return;
        }
        if (at == litter.depth / 2) link_refused = platform::make_directory_link(level / "out", outside);
        if (litter.side_directories) {
            fs::create_directory(level / "e");
            write_file(level / "e" / "f", "side");
        }
        fs::create_directory(level / "d");
    });
    return link_refused;
}

TEST(RemoveTree, RemovesDeepAndWideTreesOnASmallStack) {
    // Under wine every call walks the whole path, so a deep chain is slow to build and to
    // remove: the rows are smaller there, and still far longer than an ordinary path.
    const bool windows = platform::executable_suffix() == ".exe";
    const Litter rows[] = {
        {"a deep chain with a link out of it halfway", windows ? 500u : 50'000u, 1},
        {"many files in one directory", 0, windows ? 5'000u : 100'000u},
    };
    std::error_code links_refused;
    for (const Litter& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDirectory scratch;
        const fs::path outside = scratch.path() / "outside";
        fs::create_directory(outside);
        write_file(outside / "keep", "keep me");
        const fs::path root = scratch.path() / "tree";
        if (const std::error_code refused = make_litter(root, row, outside)) links_refused = refused;
        const std::size_t handles_before = platform::open_handle_count();

        // As small a stack as a worker may have: recursing per level would overflow it.
        std::error_code removed;
        platform::Thread thread;
        ASSERT_FALSE(platform::Thread::start(thread, "remover", 16 * 1024,
                                             [&] { removed = platform::remove_tree(root); }));
        thread.join();

        EXPECT_FALSE(removed) << removed.message();
        EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
        EXPECT_EQ(read_file(outside / "keep"), "keep me");
        EXPECT_EQ(platform::open_handle_count(), handles_before);
    }
    if (links_refused) {
        GTEST_SKIP() << "the chain was removed, but without its link: this system refuses symbolic links: "
                     << links_refused.message();
    }
}

// As root nothing stops a removal, so the tree is made and removed where permissions bind.
TEST(RemoveTree, CarriesOnPastWhatStaysAndReportsIt) {
    // Deeper than the levels a removal keeps open, so the way back up lists levels afresh
    // and must not enter what stays a second time.
    constexpr std::size_t DEPTH = 64;
    selftest::WherePermissionsBind bound;
    if (bound.unavailable()) GTEST_SKIP() << *bound.unavailable();
    const fs::path root = bound.path() / "tree";
    // Two obstacles on separate branches: whichever the walk meets first, there is more to
    // remove after it, in whatever order the system lists a directory.
    const fs::path beside = root / "other" / "stuck";
    const selftest::BoundRun run = bound.run([&] {
        fs::create_directories(beside);
        write_file(root / "other" / "loose", "f");
        std::ofstream held[2];
        {
            const selftest::WorkingDirectory inside(root);
            for (std::size_t i = 0; i < DEPTH; ++i) {
                write_file("file", "f");
                fs::create_directory("side");
                write_file("side/file", "f");
                fs::create_directory("d");
                fs::current_path("d");
            }
            // An obstacle for each OS: a file held open cannot be removed on Windows, and a
            // directory without write permission keeps its files elsewhere.
            fs::create_directory("stuck");
            const fs::path obstacles[] = {beside, fs::current_path() / "stuck"};
            for (std::size_t i = 0; i < 2; ++i) {
                const fs::path& obstacle = obstacles[i];
                held[i].open(obstacle / "held");
                held[i] << "held" << std::flush;
                fs::permissions(obstacle, fs::perms::owner_read | fs::perms::owner_exec);
            }
        }
        const std::error_code removed = platform::remove_tree(root);
        if (!removed) return std::string("removed");
        return removed == std::errc::permission_denied ? std::string("permission denied")
                                                       : "another error: " + removed.message();
    });
    EXPECT_EQ(run.result, "permission denied");
    EXPECT_EQ(run.stderr_bytes, "");
    ASSERT_TRUE(fs::exists(root));
    {
        const selftest::WorkingDirectory inside(root);
        for (std::size_t i = 0; i < DEPTH; ++i) fs::current_path("d");
        fs::permissions("stuck", fs::perms::owner_all);
    }
    fs::permissions(beside, fs::perms::owner_all);
    // Only the ways down to what stayed are left: the chain and "other", each obstacle and its file.
    std::size_t left = 0;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) ++left;
    EXPECT_EQ(left, DEPTH + 2 + 3);
    EXPECT_FALSE(fs::exists(root / "other" / "loose"));
}

// Where the removal's hook moves a directory of the tree out of it.
struct MoveOut {
    std::string entry;  // below the top, '/' between names
    fs::path from;
    fs::path to;
    int done = 0;
    std::error_code refused;
};

MoveOut* MOVE_OUT = nullptr;

void move_out(const std::string& relative) {
    if (relative != MOVE_OUT->entry) return;
    ++MOVE_OUT->done;
    fs::rename(MOVE_OUT->from, MOVE_OUT->to, MOVE_OUT->refused);
}

TEST(RemoveTree, ATreeMovedWhileItIsRemovedIsNeverLeftThroughTheWayItMoved) {
    // Deeper than the levels that keep their listings, so the way back up goes through ".."
    // of directories that have moved by then.
    constexpr std::size_t DEPTH = 40;
    // Windows itself refuses the move: the levels are held without FILE_SHARE_DELETE. Wine
    // allows it, and then an entry opened relative to a directory below the moved one opens
    // without error, but its handle answers GetFileInformationByHandle with ERROR_INVALID_HANDLE
    // and the entry stays when marked to go: wine, not the removal, is wrong there.
    if (!platform::executable_suffix().empty())
        GTEST_SKIP() << "wine lets a directory move while the removal holds one below it, and then hands "
                        "out unusable handles for the entries opened there";
    ScratchDirectory scratch;
    const fs::path root = scratch.path() / "root";
    fs::path deepest = root;
    std::string relative;
    for (std::size_t level = 0; level < DEPTH; ++level) {
        deepest /= "d";
        relative += "d/";
    }
    fs::create_directories(deepest);
    write_file(deepest / "f", "f");
    write_file(scratch.path() / "keep", "outside the tree");
    // Once the walk is at the bottom, the tree's second level moves out beside it.
    MoveOut move{relative + "f", root / "d" / "d", scratch.path() / "moved", 0, {}};
    MOVE_OUT = &move;
    const std::error_code removed = platform::remove_tree_watched(move_out, root);
    MOVE_OUT = nullptr;
    if (move.refused && !platform::executable_suffix().empty()) {
        GTEST_SKIP() << "this system refuses to move a directory while directories below it are open: "
                     << move.refused.message();
    }
    ASSERT_FALSE(move.refused) << move.refused.message();
    EXPECT_EQ(move.done, 1);
    EXPECT_FALSE(removed) << removed.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_EQ(read_file(scratch.path() / "keep"), "outside the tree");
}

// What the hook does when the walk is about to open `entry`: moves the entry out of the
// tree and has `replace` put something else under its name.
struct Swap {
    std::string entry;  // below the top, '/' between names
    fs::path root;
    fs::path away;
    std::function<std::error_code(const fs::path& at)> replace;
    int done = 0;
    std::error_code refused;  // why the replacement could not be made
};

Swap* SWAP = nullptr;

void swap_entry(const std::string& relative) {
    if (relative != SWAP->entry) return;
    ++SWAP->done;
    const fs::path at = SWAP->root / platform::path_from_utf8(relative);
    std::error_code moved;
    fs::rename(at, SWAP->away, moved);
    SWAP->refused = moved ? moved : SWAP->replace(at);
}

// How one entry of a small tree is swapped, and what the walks find afterwards.
struct SwapRow {
    const char* what;
    const char* entry;
    std::error_code (*replace)(const fs::path& at, const fs::path& outside);
    std::uint64_t counted;
    std::vector<std::string> copied;
};

// Copies and counts a small tree while the hook swaps one entry of it, just as the walk is
// about to open it: nothing from outside the tree reaches the copy or the count, what lies
// outside stays as it was, and the walk carries on past the entry and reports it. Returns
// why a swap could not be made, for each row where it could not.
std::string walk_while_swapping(const std::vector<SwapRow>& rows) {
    const std::string secret(1000, 's');
    std::string refused;
    for (const SwapRow& row : rows) {
        for (const bool copying : {true, false}) {
            SCOPED_TRACE(std::string(row.what) + (copying ? ", copied" : ", counted"));
            ScratchDirectory scratch;
            const fs::path outside = scratch.path() / "outside";
            fs::create_directory(outside);
            write_file(outside / "secret", secret);
            const fs::path root = scratch.path() / "root";
            fs::create_directories(root / "a");
            write_file(root / "a" / "inner.txt", "inner");
            write_file(root / "f.txt", "the file");
            write_file(root / "z.txt", "last of all");

            Swap swap{row.entry,
                      root,
                      scratch.path() / "away",
                      [&](const fs::path& at) { return row.replace(at, outside); },
                      0,
                      {}};
            SWAP = &swap;
            std::error_code walked;
            std::uint64_t total = 0;
            std::vector<platform::LeftOut> left_out;
            const fs::path copy = scratch.path() / "copy";
            walked = copying ? platform::copy_tree_watched(swap_entry, root, copy, 1'000'000, left_out)
                             : platform::tree_file_bytes_watched(swap_entry, root, total);
            SWAP = nullptr;

            EXPECT_EQ(swap.done, 1);
            if (swap.refused) {
                if (copying) refused += std::string("\n") + row.what + ": " + swap.refused.message();
                continue;
            }
            EXPECT_TRUE(walked) << "the swapped entry is reported as not taken";
            if (copying) {
                EXPECT_EQ(selftest::tree_listing(copy), row.copied);
                EXPECT_EQ(left_out.size(), 0u);
            } else {
                EXPECT_EQ(total, row.counted);
            }
            EXPECT_EQ(selftest::tree_listing(outside), std::vector<std::string>{"secret=" + secret});
        }
    }
    return refused;
}

TEST(CopyTree, AnEntrySwappedForALinkWhileWalkedNeverLeadsOutOfTheTree) {
    const std::string refused = walk_while_swapping({
        {"a directory for a link to a directory outside",
         "a",
         [](const fs::path& at, const fs::path& outside) {
             return platform::make_directory_link(at, outside);
         },
         19,
         {"a/", "f.txt=the file", "z.txt=last of all"}},
        {"a file for a link to a file outside",
         "f.txt",
         [](const fs::path& at, const fs::path& outside) {
             return platform::make_file_link(at, outside / "secret");
         },
         16,
         {"a/", "a/inner.txt=inner", "z.txt=last of all"}},
    });
    if (!refused.empty()) GTEST_SKIP() << "this system could not make the swap of" << refused;
}

// Opening a pipe for reading waits for a writer, unless the walk asks not to wait.
TEST(CopyTree, AFileSwappedForAPipeWhileWalkedHoldsNothingUp) {
    const std::string refused = walk_while_swapping({
        {"a file for a named pipe",
         "f.txt",
         [](const fs::path& at, const fs::path&) { return platform::make_fifo(at); },
         16,
         {"a/", "a/inner.txt=inner", "z.txt=last of all"}},
    });
    if (!refused.empty()) GTEST_SKIP() << "this system could not make the swap of" << refused;
}

// A pipe and a socket are neither counted, opened nor copied: the copy names them with what
// they are, in walk order among the files past the budget.
TEST(CopyTree, NamesWhatIsNeitherFileDirectoryNorLink) {
    ScratchDirectory scratch;
    const fs::path root = scratch.path() / "root";
    fs::create_directories(root / "sub");
    write_file(root / "a.txt", std::string(10, 'a'));
    write_file(root / "sub" / "z.txt", std::string(20, 'z'));
    const std::error_code fifo = platform::make_fifo(root / "pipe");
    if (fifo == std::errc::not_supported) GTEST_SKIP() << "this system has no named pipes nor sockets";
    ASSERT_FALSE(fifo) << fifo.message();
    const std::error_code socket = platform::make_socket(root / "sub" / "socket");
    ASSERT_FALSE(socket) << socket.message();

    std::uint64_t total = 0;
    EXPECT_FALSE(platform::tree_file_bytes(root, total));
    EXPECT_EQ(total, 30u);

    using Left = std::tuple<std::string, std::uint64_t, platform::LeftOutKind>;
    const struct {
        std::uint64_t budget;
        std::vector<std::string> copied;
        std::vector<Left> left_out;
    } rows[] = {
        {30,
         {"a.txt=aaaaaaaaaa", "sub/", "sub/z.txt=" + std::string(20, 'z')},
         {{"pipe", 0, platform::LeftOutKind::fifo}, {"sub/socket", 0, platform::LeftOutKind::socket}}},
        {15,
         {"a.txt=aaaaaaaaaa", "sub/"},
         {{"pipe", 0, platform::LeftOutKind::fifo},
          {"sub/socket", 0, platform::LeftOutKind::socket},
          {"sub/z.txt", 20, platform::LeftOutKind::file}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.budget);
        const fs::path copy = scratch.path() / ("copy" + std::to_string(row.budget));
        std::vector<platform::LeftOut> left_out;
        EXPECT_FALSE(platform::copy_tree(root, copy, row.budget, left_out));
        std::vector<Left> left;
        for (const platform::LeftOut& entry : left_out) {
            left.emplace_back(entry.path, entry.bytes, entry.kind);
        }
        EXPECT_EQ(left, row.left_out);
        EXPECT_EQ(selftest::tree_listing(copy), row.copied);
    }
}

// The stop comes while the tree is being copied, once the copy holds a file: the copy ends
// there, interrupted, and what it holds is as the tree had it.
TEST(CopyTree, AStopDuringTheCopyLeavesThePartCopiedWhole) {
    ScratchDirectory scratch;
    const fs::path root = scratch.path() / "root";
    fs::create_directory(root);
    for (const char* name : {"a", "b", "c", "d"}) write_file(root / name, name);
    const fs::path copy = scratch.path() / "copy";
    std::stop_source stop;
    const platform::TreeWalkHook stop_once_copying = [&](const std::string&) {
        std::error_code error;
        if (!fs::is_empty(copy, error) && !error) stop.request_stop();
    };
    std::vector<platform::LeftOut> left_out;
    EXPECT_EQ(platform::copy_tree_watched(stop_once_copying, root, copy, 1000, left_out, stop.get_token()),
              std::errc::interrupted);
    // The first file or the first two (the one opened as the stop came), never all four.
    const std::vector<std::string> copied = selftest::names_in(copy);
    EXPECT_TRUE(copied == std::vector<std::string>{"a"} || copied == (std::vector<std::string>{"a", "b"}))
        << testing::PrintToString(copied);
    for (const std::string& name : copied) EXPECT_EQ(read_file(copy / name), name);
}

std::size_t HANDLES_ALLOWED = 0;
std::size_t HANDLES_SEEN = 0;

// Counting takes longer the more handles are open, so it stops once too many were seen.
void note_open_handles(const std::string&) {
    if (HANDLES_SEEN <= HANDLES_ALLOWED) HANDLES_SEEN = std::max(HANDLES_SEEN, platform::open_handle_count());
}

// Trees deeper than a path may name are copied and counted on a small stack, whole, with
// the link halfway down kept a link, while no more than two handles for each of 65 levels
// are open at any moment. The side directories make the walk go back up through levels it
// let go of, to enter the next directory of each.
TEST(CopyTree, CopiesDeepTreesOnASmallStackWithFewHandles) {
    // Under wine every call walks the whole path, so a deep chain is slow to build and to
    // look over: the rows are smaller there, and still far longer than an ordinary path.
    const bool windows = platform::executable_suffix() == ".exe";
    const Litter rows[] = {
        {"a deep chain with a link out of it halfway", windows ? 300u : 20'000u, 3},
        {"a chain with a side directory at every level", windows ? 100u : 5'000u, 1, true},
    };
    std::error_code links_refused;
    for (const Litter& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDirectory scratch;
        const fs::path outside = scratch.path() / "outside";
        fs::create_directory(outside);
        write_file(outside / "keep", "keep me");
        const fs::path root = scratch.path() / "tree";
        const std::error_code link_refused = make_litter(root, row, outside);
        if (link_refused) links_refused = link_refused;
        const fs::path copy = scratch.path() / "copy";
        const std::size_t handles_before = platform::open_handle_count();

        // As small a stack as a worker may have: recursing per level would overflow it.
        std::error_code copied;
        std::error_code counted;
        std::uint64_t total = 0;
        std::vector<platform::LeftOut> left_out;
        HANDLES_ALLOWED = handles_before + 2 * 65;
        HANDLES_SEEN = 0;
        {
            platform::Thread thread;
            ASSERT_FALSE(platform::Thread::start(thread, "copier", 32 * 1024, [&] {
                copied = platform::copy_tree_watched(note_open_handles, root, copy, 1'000'000, left_out);
                counted = platform::tree_file_bytes_watched(note_open_handles, root, total);
            }));
            thread.join();
        }

        EXPECT_FALSE(copied) << copied.message();
        EXPECT_FALSE(counted) << counted.message();
        EXPECT_EQ(left_out.size(), 0u);
        EXPECT_EQ(total, row.files + (row.side_directories ? 4 * row.depth : 0));
        EXPECT_LE(HANDLES_SEEN, HANDLES_ALLOWED);
        EXPECT_EQ(platform::open_handle_count(), handles_before);

        // Every file is in the copy and nothing more: its files take the same bytes.
        std::uint64_t copy_total = 0;
        EXPECT_FALSE(platform::tree_file_bytes(copy, copy_total));
        EXPECT_EQ(copy_total, total);
        // Each level holds what the original's does. Once what the link leads to is gone, the
        // copy's link leads nowhere: a copy of where it led would still hold its file.
        fs::remove_all(outside);
        std::size_t wrong_levels = 0;
        std::string first_wrong;
        for_each_level(copy, row.depth, [&](const fs::path& level, std::size_t at) {
            std::string wrong;
            if (at == row.depth) {
                for (std::size_t i = 0; i < row.files; ++i) {
                    const std::string name = "f" + std::to_string(i);
                    if (read_file(level / name) != std::to_string(i)) wrong += " " + name;
                }
            } else {
                if (!fs::is_directory(level / "d")) wrong += " d";
                if (row.side_directories && read_file(level / "e" / "f") != "side") wrong += " e/f";
                if (at == row.depth / 2 && !link_refused &&
                    (fs::symlink_status(level / "out").type() == fs::file_type::not_found ||
                     fs::exists(level / "out" / "keep"))) {
                    wrong += " out";
                }
            }
            if (!wrong.empty() && wrong_levels++ == 0)
                first_wrong = "level " + std::to_string(at) + ":" + wrong;
        });
        EXPECT_EQ(wrong_levels, 0u) << first_wrong;
    }
    if (links_refused) {
        GTEST_SKIP() << "the trees were copied, but without their link: this system refuses symbolic links: "
                     << links_refused.message();
    }
}

// What a test puts in a file's place, given the place and a folder outside with the file
// "secret" in it.
using Plant = std::function<std::error_code(const fs::path& at, const fs::path& outside)>;

// In either mode only a plain file of the folder itself is ever written into: a new one, or
// with replace_plain_file a regular file with no other name. Whatever else is in its place
// is named, left as it was, and never followed.
TEST(WriteFileIn, WritesOnlyANewOrPlainFileAndNamesWhatElseIsThere) {
    using Mode = platform::WriteMode;
    const struct {
        const char* label;
        Plant plant;                // nullptr: nothing there
        const char* found_new;      // what create_new names, or nullptr when it writes
        const char* found_replace;  // the same for replace_plain_file
    } rows[] = {
        {"nothing", nullptr, nullptr, nullptr},
        {"a plain file",
         [](const fs::path& at, const fs::path&) {
             write_file(at, "older and longer content");
             return std::error_code();
         },
         "a file", nullptr},
        {"another name of a file outside",
         [](const fs::path& at, const fs::path& outside) {
             std::error_code error;
             fs::create_hard_link(outside / "secret", at, error);
             return error;
         },
         "a file with 2 names", "a file with 2 names"},
        {"a link to a file outside",
         [](const fs::path& at, const fs::path& outside) {
             return platform::make_file_link(at, outside / "secret");
         },
         "a symbolic link", "a symbolic link"},
        {"a link to nothing",
         [](const fs::path& at, const fs::path& outside) {
             return platform::make_file_link(at, outside / "none");
         },
         "a symbolic link", "a symbolic link"},
        {"a pipe", [](const fs::path& at, const fs::path&) { return platform::make_fifo(at); }, "a fifo",
         "a fifo"},
        {"a socket", [](const fs::path& at, const fs::path&) { return platform::make_socket(at); },
         "a socket", "a socket"},
        {"a directory",
         [](const fs::path& at, const fs::path&) {
             std::error_code error;
             fs::create_directory(at, error);
             return error;
         },
         "a directory", "a directory"},
    };
    std::string not_made;
    for (const Mode mode : {Mode::create_new, Mode::replace_plain_file}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.label) + (mode == Mode::create_new ? ", new" : ", replacing"));
            const ScratchDirectory scratch;
            const fs::path outside = scratch.path() / "outside";
            fs::create_directory(outside);
            write_file(outside / "secret", "not the folder's");
            const fs::path folder = scratch.path() / "folder";
            fs::create_directory(folder);
            if (row.plant && row.plant(folder / "f", outside)) {
                not_made += std::string(" ") + row.label + ";";
                continue;
            }
            const auto before = fs::symlink_status(folder / "f").type();
            const char* found = mode == Mode::create_new ? row.found_new : row.found_replace;

            const platform::WriteResult written = platform::write_file_in(folder, "f", "{\"v\":1}", mode);
            if (found) {
                EXPECT_EQ(written.error, std::errc::file_exists);
                EXPECT_EQ(written.found, found);
                EXPECT_EQ(fs::symlink_status(folder / "f").type(), before);
            } else {
                EXPECT_FALSE(written.error) << written.error.message();
                EXPECT_EQ(written.found, "");
                EXPECT_EQ(read_file(folder / "f"), "{\"v\":1}");
            }
            EXPECT_EQ(read_file(outside / "secret"), "not the folder's");
            EXPECT_EQ(selftest::names_in(outside), std::vector<std::string>{"secret"});
        }
    }
    if (!not_made.empty()) GTEST_SKIP() << "this system could not make" << not_made;
}

// A folder named through a link is not the folder it names: nothing is written there.
TEST(WriteFileIn, AFolderNamedThroughALinkIsNotWrittenIn) {
    const ScratchDirectory scratch;
    const fs::path outside = scratch.path() / "outside";
    fs::create_directory(outside);
    const fs::path linked = scratch.path() / "linked";
    if (platform::make_directory_link(linked, outside)) GTEST_SKIP() << "this system makes no symbolic links";
    for (const platform::WriteMode mode :
         {platform::WriteMode::create_new, platform::WriteMode::replace_plain_file}) {
        EXPECT_TRUE(platform::write_file_in(linked, "f", "x", mode).error);
    }
    EXPECT_EQ(selftest::names_in(outside), std::vector<std::string>{});
}

// What the hook puts in the place of the plain file "f" of FOLDER just before the write
// opens it, as another process could.
std::function<std::error_code(const fs::path& at)> SWAP_IN;
fs::path SWAP_FOLDER;
std::error_code SWAP_REFUSED;

void swap_plain_file(const std::string& name) {
    if (name == "f" && SWAP_IN) SWAP_REFUSED = SWAP_IN(SWAP_FOLDER / name);
}

// The plain file found is checked again once open, so an entry swapped in meanwhile is
// refused like one that was there from the start, and a pipe holds nothing up.
TEST(WriteFileIn, AnEntrySwappedInBeforeTheOpenIsRefused) {
    const struct {
        const char* label;
        std::function<std::error_code(const fs::path& at, const fs::path& outside)> swap;
        const char* found;
    } rows[] = {
        {"a link to a file outside",
         [](const fs::path& at, const fs::path& outside) {
             fs::remove(at);
             return platform::make_file_link(at, outside / "secret");
         },
         "a symbolic link"},
        {"a pipe",
         [](const fs::path& at, const fs::path&) {
             fs::remove(at);
             return platform::make_fifo(at);
         },
         "a fifo"},
        {"a second name of the file",
         [](const fs::path& at, const fs::path&) {
             std::error_code error;
             fs::create_hard_link(at, at.parent_path() / "g", error);
             return error;
         },
         "a file with 2 names"},
        {"another file under its name",
         [](const fs::path& at, const fs::path&) {
             std::error_code error;
             fs::rename(at, at.parent_path() / "g", error);
             if (!error) write_file(at, "another");
             return error;
         },
         "a file"},
    };
    std::string not_made;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const ScratchDirectory scratch;
        const fs::path outside = scratch.path() / "outside";
        fs::create_directory(outside);
        write_file(outside / "secret", "not the folder's");
        SWAP_FOLDER = scratch.path() / "folder";
        fs::create_directory(SWAP_FOLDER);
        write_file(SWAP_FOLDER / "f", "the plain file");
        SWAP_IN = [&](const fs::path& at) { return row.swap(at, outside); };
        SWAP_REFUSED.clear();

        const platform::WriteResult written = platform::write_file_in_watched(
            swap_plain_file, SWAP_FOLDER, "f", "new bytes", platform::WriteMode::replace_plain_file);
        SWAP_IN = nullptr;
        if (SWAP_REFUSED) {
            not_made += std::string(" ") + row.label + ";";
            continue;
        }
        EXPECT_EQ(written.error, std::errc::file_exists);
        EXPECT_EQ(written.found, row.found);
        EXPECT_EQ(read_file(outside / "secret"), "not the folder's");
        if (fs::is_regular_file(fs::symlink_status(SWAP_FOLDER / "f"))) {
            EXPECT_NE(read_file(SWAP_FOLDER / "f"), "new bytes");
        }
    }
    if (!not_made.empty()) GTEST_SKIP() << "this system could not make" << not_made;
}

TEST(FindEntryIn, TellsAPlainDirectoryFromEverythingElse) {
    const ScratchDirectory scratch;
    fs::create_directory(scratch.path() / "dir");
    write_file(scratch.path() / "file", "x");
    const struct {
        const char* name;
        bool exists;
        bool plain_directory;
        const char* what;
    } rows[] = {
        {"missing", false, false, ""},
        {"dir", true, true, ""},
        {"file", true, false, "a file"},
        {"link", true, false, "a symbolic link"},
    };
    const bool linked = !platform::make_directory_link(scratch.path() / "link", scratch.path() / "dir");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (!linked && std::string_view(row.name) == "link") continue;
        platform::FoundEntry found;
        ASSERT_FALSE(platform::find_entry_in(scratch.path(), row.name, found));
        EXPECT_EQ(found.exists, row.exists);
        EXPECT_EQ(found.plain_directory, row.plain_directory);
        EXPECT_EQ(found.what, row.what);
    }
    // The folder itself may be named through a link: it is the entry that is looked at as itself.
    if (linked) {
        platform::FoundEntry found;
        ASSERT_FALSE(platform::find_entry_in(scratch.path() / "link", "missing", found));
        EXPECT_FALSE(found.exists);
    }
    // Where the system mounts its own process file system, that is a mount point of the root.
    platform::FoundEntry proc;
    if (platform::executable_suffix().empty() && fs::exists("/proc/self") &&
        !platform::find_entry_in("/", "proc", proc)) {
        EXPECT_TRUE(proc.exists);
        EXPECT_FALSE(proc.plain_directory);
        EXPECT_EQ(proc.what, "a mount point");
    }
    if (!linked) GTEST_SKIP() << "this system makes no symbolic links";
}

// ---- threads ----

bool on_windows() { return platform::executable_suffix() == ".exe"; }

TEST(Thread, RunsTheBodyOnANewThread) {
    std::uint64_t body_thread = 0;
    std::string name;
    std::error_code name_error;
    platform::Thread thread;
    EXPECT_FALSE(thread.joinable());
    // The name is longer than some systems keep and is cut inside a two-byte character.
    ASSERT_FALSE(platform::Thread::start(thread, "platform-test-\xc3\xa9-worker", 256 * 1024, [&] {
        body_thread = platform::current_thread_id();
        name_error = platform::current_thread_name(name);
    }));
    platform::Thread moved(std::move(thread));
    EXPECT_TRUE(moved.joinable());
    moved.join();
    EXPECT_FALSE(moved.joinable());
    EXPECT_NE(body_thread, 0u);
    EXPECT_NE(body_thread, platform::current_thread_id());
    if (name_error == std::errc::not_supported) GTEST_SKIP() << "this system gives no thread name back";
    ASSERT_FALSE(name_error) << name_error.message();
    // Linux keeps 15 bytes, and the letter they would split goes whole; Windows keeps them all.
    EXPECT_EQ(name, on_windows() ? "platform-test-\xc3\xa9-worker" : "platform-test-");
}

TEST(Thread, NameIsCutOnlyWhereTheSystemMustAndNeverInsideACharacter) {
    using namespace std::string_literals;
    const struct {
        std::string given;
        std::string on_linux;  // which keeps 15 bytes
        std::string on_windows;
    } rows[] = {
        {"worker", "worker", "worker"},
        {"", "", ""},
        {"fifteen-bytes-x", "fifteen-bytes-x", "fifteen-bytes-x"},
        {"sixteen-bytes-xx", "sixteen-bytes-x", "sixteen-bytes-xx"},
        {"fourteen-bytes\xc3\xa9", "fourteen-bytes", "fourteen-bytes\xc3\xa9"},
        {"fourteen-bytes\xe2\x82\xac", "fourteen-bytes", "fourteen-bytes\xe2\x82\xac"},
        {"thirteen-byte\xe2\x82\xac", "thirteen-byte", "thirteen-byte\xe2\x82\xac"},
        {"twelve-bytes\xe2\x82\xac", "twelve-bytes\xe2\x82\xac", "twelve-bytes\xe2\x82\xac"},
        {"nul\0after"s, "nul", "nul"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.given);
        std::string name;
        std::error_code error;
        platform::Thread thread;
        ASSERT_FALSE(platform::Thread::start(thread, row.given, 256 * 1024,
                                             [&] { error = platform::current_thread_name(name); }));
        thread.join();
        if (error == std::errc::not_supported) GTEST_SKIP() << "this system gives no thread name back";
        ASSERT_FALSE(error) << error.message();
        EXPECT_EQ(name, on_windows() ? row.on_windows : row.on_linux);
    }
}

// Keeps 16 KiB live per level, touched on every page, and counts the levels whose
// frame is still intact after the deeper calls returned.
std::size_t use_stack(std::size_t depth) {
    volatile char frame[16 * 1024];
    for (std::size_t i = 0; i < sizeof frame; i += 1024) frame[i] = static_cast<char>(i / 1024);
    const std::size_t deeper = depth == 0 ? 0 : use_stack(depth - 1);
    return deeper + (frame[0] == 0 && frame[15 * 1024] == 15 ? 1 : 0);
}

// Starts a thread with a 64 MiB stack that uses 48 MiB of it, and ends the process with
// status 0 when every frame came back intact, or 1 after saying what went wrong.
[[noreturn]] void use_a_large_stack_and_exit() {
    constexpr std::size_t LEVELS = 3 * 1024;
    std::size_t levels = 0;
    platform::Thread thread;
    const std::error_code refused = platform::Thread::start(thread, "deep", 64 * 1024 * 1024,
                                                            [&] { levels = use_stack(LEVELS - 1); });
    if (refused) {
        std::cerr << "starting the thread: " << refused.message() << std::endl;
        std::exit(1);
    }
    thread.join();
    if (levels != LEVELS) {
        std::cerr << levels << " of " << LEVELS << " frames intact" << std::endl;
        std::exit(1);
    }
    std::exit(0);
}

TEST(Thread, HonoursTheStackSize) {
    // Far more than a thread gets by default (8 MiB on Linux, 1 MiB on Windows), so a size
    // that is ignored overflows the stack. That ends the whole process, so the thread runs
    // in a child: a fresh start of this executable, which is safe with threads about.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(use_a_large_stack_and_exit(), testing::ExitedWithCode(0), "");
}

// ---- child processes ----

TEST(Describe, RendersCodesAndSignals) {
    // Windows has no signals to name, and its crash codes are known by their hex form.
    const bool windows = platform::executable_suffix() == ".exe";
    struct Row {
        platform::ExitStatus status;
        std::string text;
        std::string windows_text;
    };
    const Row rows[] = {
        {{0, 0}, "exit status: 0", "exit status: 0"},
        {{2, 0}, "exit status: 2", "exit status: 2"},
        {{3221225471u, 0}, "exit status: 3221225471", "exit status: 3221225471"},
        {{3221225477u, 0}, "exit status: 3221225477", "exit status: 3221225477 (0xc0000005)"},
        {{4294967295u, 0}, "exit status: 4294967295", "exit status: 4294967295 (0xffffffff)"},
        {{0, 9}, "signal: 9 (SIGKILL)", "signal: 9"},
        {{0, 1000}, "signal: 1000", "signal: 1000"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(platform::describe(row.status), windows ? row.windows_text : row.text);
    }
}

fs::path fault_tool() { return selftest::built_program("fault_tool"); }

platform::ChildSpec fault_request(const std::string& config) {
    platform::ChildSpec request;
    request.program = fault_tool();
    request.args = {"hook-check"};
    request.env_changes = {{"FAULT_TOOL", config}};
    return request;
}

platform::ChildResult run(const platform::ChildSpec& request) {
    platform::ChildResult result;
    if (const std::error_code ec = platform::run_child(request, result))
        throw std::system_error(ec, "running " + request.program.string());
    return result;
}

TEST(RunChild, MissingProgramIsAnError) {
    platform::ChildSpec request = fault_request("probe");
    request.program = fault_tool().parent_path() / "no_such_program";
    platform::ChildResult result;
    EXPECT_EQ(platform::run_child(request, result), std::errc::no_such_file_or_directory);
}

TEST(RunChild, BareNameIsLookedUpOnPathOnlyWhenAsked) {
    ScratchDirectory on_path;
    const std::string name = "platform_test_tool" + std::string(platform::executable_suffix());
    fs::copy_file(fault_tool(), on_path.path() / name);
    const ScopedEnv path_variable({{"PATH", on_path.text()}});

    platform::ChildSpec request = fault_request("probe");
    request.program = name;
    platform::ChildResult result;
    // Not searched: the name is a file in the working directory, and there is none.
    EXPECT_EQ(platform::run_child(request, result), std::errc::no_such_file_or_directory);
    request.search_path = true;
    result = run(request);
    EXPECT_TRUE(result.status.success()) << platform::describe(result.status) << result.stderr_bytes;
    EXPECT_EQ(nlohmann::json::parse(result.stdout_bytes).at("args"), nlohmann::json::array({"hook-check"}));
}

TEST(RunChild, ChildSeesItsStandardStreamsAndNoFileOfOurs) {
    ScratchDirectory dir;
    platform::OutputFile file;
    ASSERT_FALSE(file.create(dir.path() / "held-open.txt"));
    const platform::ChildResult result = run(fault_request("list_fds,no_read_stdin"));
    EXPECT_TRUE(result.status.success()) << platform::describe(result.status) << result.stderr_bytes;
    EXPECT_EQ(result.stderr_bytes, "open descriptors: 0 1 2\n");
}

TEST(RunChild, DescriptorsMarkedOneByOneDoNotReachTheChild) {
    // Opened after the process readied itself for children, so they would inherit it.
    platform::prepare_process();
    const int leaked = platform::open_inheritable_descriptor();
    if (leaked < 0) GTEST_SKIP() << "children inherit only the handles named for them here";
    struct Close {
        int descriptor;
        ~Close() { platform::close_inheritable_descriptor(descriptor); }
    } close{leaked};
    const std::string listed = "open descriptors: 0 1 2 " + std::to_string(leaked) + "\n";
    EXPECT_EQ(run(fault_request("list_fds,no_read_stdin")).stderr_bytes, listed) << "the child never saw it";
    ASSERT_FALSE(platform::keep_descriptors_from_children_one_by_one());
    EXPECT_EQ(run(fault_request("list_fds,no_read_stdin")).stderr_bytes, "open descriptors: 0 1 2\n");
}

TEST(RunChild, PassesArgumentsAndInputExactly) {
    platform::ChildSpec request = fault_request("probe");
    // Spaces, quotes, an empty argument and shell syntax arrive untouched: no shell in between.
    // Backslashes count where a command line is one string split by the child: before a
    // quote, at the end of a quoted argument, and elsewhere where they are plain characters.
    request.args = {"hook-check", "two words", "", "say \"hi\"", "$HOME;*|`x`", "caf\xc3\xa9",
                 "C:\\dir with space\\", "a\\\\\"b", "\\\\server\\share", "ends\\", "tab\there\nline",
                 "\"", "\\"};
    request.stdin_bytes = "{\"a\": 1}\nline two\r\n\ttab \"quoted\" caf\xc3\xa9 \xe2\x82\xac\\ end";
    request.timeout = 10min;  // generous: only the path with a deadline is of interest
    const platform::ChildResult result = run(request);

    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.status.success()) << platform::describe(result.status) << result.stderr_bytes;
    ASSERT_FALSE(result.stdout_bytes.empty());
    EXPECT_EQ(result.stdout_bytes.find('\n'), result.stdout_bytes.size() - 1);
    const nlohmann::json probe = nlohmann::json::parse(result.stdout_bytes);
    EXPECT_EQ(probe.at("args"), nlohmann::json(request.args));
    EXPECT_EQ(probe.at("stdin").get<std::string>(), request.stdin_bytes);
}

TEST(RunChild, AppliesEnvironmentChangesInOrder) {
    const char* inherited[] = {"PLATFORM_TEST_KEPT", "PLATFORM_TEST_REPLACED", "PLATFORM_TEST_REMOVED",
                               "PLATFORM_TEST_BACK"};
    ScopedEnv env;
    for (const char* name : inherited) env.set(name, std::string("old ") + name);

    platform::ChildSpec request = fault_request("probe");
    request.env_changes.insert(request.env_changes.end(), {
        {"PLATFORM_TEST_REPLACED", "new"},
        {"PLATFORM_TEST_REMOVED", std::nullopt},
        {"PLATFORM_TEST_LAST", "first"},
        {"PLATFORM_TEST_LAST", "second"},
        {"PLATFORM_TEST_BACK", std::nullopt},
        {"PLATFORM_TEST_BACK", "again"},
        {"PLATFORM_TEST_GONE", "briefly"},
        {"PLATFORM_TEST_GONE", std::nullopt},
        {"PLATFORM_TEST_EMPTY", ""},
    });
    const platform::ChildResult result = run(request);
    ASSERT_TRUE(result.status.success()) << platform::describe(result.status) << result.stderr_bytes;

    const nlohmann::json probe = nlohmann::json::parse(result.stdout_bytes);
    std::map<std::string, std::string> ours;
    for (const auto& [name, value] : probe.at("env").items()) {
        if (name.rfind("PLATFORM_TEST_", 0) == 0) ours[name] = value.get<std::string>();
    }
    const std::map<std::string, std::string> expected = {
        {"PLATFORM_TEST_KEPT", "old PLATFORM_TEST_KEPT"},
        {"PLATFORM_TEST_REPLACED", "new"},
        {"PLATFORM_TEST_LAST", "second"},
        {"PLATFORM_TEST_BACK", "again"},
        {"PLATFORM_TEST_EMPTY", ""},
    };
    EXPECT_EQ(ours, expected);
    EXPECT_EQ(platform::get_env("PLATFORM_TEST_REPLACED"), "old PLATFORM_TEST_REPLACED")
        << "our own environment stays as it was";
}

TEST(RunChild, DrainsOutputWrittenBeforeReadingInput) {
    constexpr std::size_t flood = 1024 * 1024;
    platform::ChildSpec request = fault_request("flood_before_read=" + std::to_string(flood) + ",probe");
    request.stdin_bytes = std::string(256 * 1024, 'i');
    const platform::ChildResult result = run(request);
    ASSERT_TRUE(result.status.success()) << platform::describe(result.status) << result.stderr_bytes;
    const std::string expected_flood = std::string(flood, 'x') + "\n";
    ASSERT_EQ(result.stdout_bytes.substr(0, expected_flood.size()), expected_flood);
    const nlohmann::json probe = nlohmann::json::parse(result.stdout_bytes.substr(expected_flood.size()));
    EXPECT_EQ(probe.at("stdin").get<std::string>(), request.stdin_bytes);
}

TEST(RunChild, ChildThatIgnoresALargeInputIsNoError) {
    platform::ChildSpec request = fault_request("no_read_stdin");
    request.stdin_bytes = std::string(4 * 1024 * 1024, 'i');
    const platform::ChildResult result = run(request);
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.status.success()) << platform::describe(result.status) << result.stderr_bytes;
}

TEST(RunChild, ReportsExitCodesAndErrorOutput) {
    struct Row {
        std::string config;
        std::uint32_t code;
        std::string stderr_bytes;
    };
    const Row rows[] = {
        {"no_read_stdin,exit=0", 0, ""},
        {"no_read_stdin,exit=1", 1, ""},
        {"no_read_stdin,exit=101", 101, ""},
        {"no_read_stdin,exit=255", 255, ""},
        {"no_read_stdin,stderr=trouble \xc3\xa9,exit=2", 2, "trouble \xc3\xa9\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.config);
        const platform::ChildResult result = run(fault_request(row.config));
        EXPECT_EQ(result.status.signal, 0);
        EXPECT_EQ(result.status.code, row.code);
        EXPECT_EQ(result.stdout_bytes, "");
        EXPECT_EQ(result.stderr_bytes, row.stderr_bytes);
        EXPECT_FALSE(result.timed_out);
    }
}

TEST(RunChild, AToolWithoutATimeLimitThatWritesNothingIsWaitedForWithoutWaking) {
    // The tool holds the gate open, silent, for a tenth of a second of its own: a wait that
    // looked again now and then, or spun, would wake in it; one that blocks wakes only at its end.
    ScratchDirectory dir;
    const fs::path gate = dir.path() / "gate";
    const std::error_code made = platform::make_fifo(gate);
    if (made == std::errc::not_supported) GTEST_SKIP() << "no named pipes to hold the tool at on this system";
    ASSERT_FALSE(made) << made.message();
    std::atomic<std::size_t> wakes{0};
    platform::ChildResult result;
    std::error_code ran;
    std::jthread runner([&] {
        ran = platform::run_child_watching_waits(
            fault_request("hold_at=" + platform::utf8_of(gate)),
            [&] { wakes.fetch_add(1, std::memory_order_relaxed); }, result);
    });
    std::size_t held_wakes = 0;
    {
        selftest::HoldGate held(gate);
        held.reached();
        const std::size_t before = wakes.load();
        EXPECT_EQ(held.released(), "released");
        held_wakes = wakes.load() - before;
        held.let_end();
    }
    runner.join();
    EXPECT_FALSE(ran) << ran.message();
    EXPECT_TRUE(result.status.success()) << platform::describe(result.status) << result.stderr_bytes;
    EXPECT_EQ(held_wakes, 0U) << "the wait woke while the tool was silent";
    EXPECT_GE(wakes.load(), 1U) << "the hook was never called";
}

TEST(RunChild, OutputPastTheLimitEndsTheChildAndKeepsTheLimit) {
    constexpr std::size_t limit = 1000;
    const std::string just_stdout = "flood_before_read=" + std::to_string(limit - 1) + ",no_output_at_all";
    const std::string one_more = "flood_before_read=" + std::to_string(limit) + ",no_output_at_all";
    const struct {
        std::string config;
        std::optional<platform::ChildOutput> over;
        std::size_t stdout_size;
        std::size_t stderr_size;
    } rows[] = {
        {just_stdout, std::nullopt, limit, 0},
        {one_more, platform::ChildOutput::standard_output, limit, 0},
        // A child that goes on writing, or waits, once past the limit is not waited for.
        {"flood_before_read=1048576,no_output_at_all", platform::ChildOutput::standard_output, limit, 0},
        {"flood_before_read=2000,hang", platform::ChildOutput::standard_output, limit, 0},
        {"no_read_stdin,stderr=" + std::string(limit - 1, 'e'), std::nullopt, 0, limit},
        {"no_read_stdin,stderr=" + std::string(limit, 'e'), platform::ChildOutput::standard_error, 0, limit},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.config.substr(0, 40));
        platform::ChildSpec request = fault_request(row.config);
        request.output_limit = limit;
        const platform::ChildResult result = run(request);
        EXPECT_EQ(result.over_limit, row.over);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.stdout_bytes.size(), row.stdout_size);
        EXPECT_EQ(result.stderr_bytes.size(), row.stderr_size);
        if (!row.over) {
            EXPECT_TRUE(result.status.success()) << platform::describe(result.status);
        }
    }
}

TEST(RunChild, ChildrenRunFromSeveralThreadsAtOnce) {
    // The children meet in a ring of named pipes: child i opens pipe i+1 to write and pipe i to
    // read, child 0 writing first, so the first child cannot end before the last has started.
    // A run_child that ran one child at a time would hold the first at its pipe until its limit,
    // and the run fails rather than hangs. Where there are no named pipes the runs are only
    // seen to give each child its own input.
    constexpr int count = 4;
    ScratchDirectory dir;
    std::vector<std::string> pipes;
    bool meet = true;
    for (int i = 0; i < count && meet; ++i) {
        const fs::path pipe = dir.path() / ("gate" + std::to_string(i));
        const std::error_code made = platform::make_fifo(pipe);
        meet = made != std::errc::not_supported;
        ASSERT_TRUE(!meet || !made) << made.message();
        pipes.push_back(platform::utf8_of(pipe));
    }
    platform::ChildSpec requests[count];
    platform::ChildResult results[count];
    std::error_code errors[count];
    platform::Thread threads[count];
    for (int i = 0; i < count; ++i) {
        std::string config = "probe";
        if (meet) {
            const std::string& own = pipes[static_cast<std::size_t>(i)];
            const std::string& next = pipes[static_cast<std::size_t>((i + 1) % count)];
            config += ",meet=" + (i == 0 ? "w:" + next + ";r:" + own : "r:" + own + ";w:" + next);
        }
        requests[i] = fault_request(config);
        requests[i].stdin_bytes = "input " + std::to_string(i);
        requests[i].timeout = 20s;
        const std::error_code started = platform::Thread::start(
            threads[i], "runner", 512 * 1024, [&, i] { errors[i] = platform::run_child(requests[i], results[i]); });
        EXPECT_FALSE(started) << started.message();
        if (started) break;
    }
    for (platform::Thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }
    if (HasFailure()) return;
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(errors[i]) << errors[i].message();
        ASSERT_FALSE(results[i].timed_out) << "the children did not run at the same time";
        EXPECT_EQ(nlohmann::json::parse(results[i].stdout_bytes).at("stdin"), "input " + std::to_string(i));
    }
}

// What ends the process writes to standard error only what it takes at once: nothing to a
// full pipe nobody reads, where a plain write would wait for ever.
TEST(Terminal, WriteStderrNowWritesNothingToAFullPipeAndTheWholeLineOnceThereIsRoom) {
    platform::StderrPipe pipe;
    ASSERT_FALSE(pipe.fill());
    EXPECT_EQ(platform::write_stderr_now("a line\n"), std::errc::resource_unavailable_try_again);
    const std::string filled = pipe.drain();
    EXPECT_FALSE(filled.empty());
    EXPECT_EQ(filled.find_first_not_of('\0'), std::string::npos);
    EXPECT_FALSE(platform::write_stderr_now("a line\n"));
    EXPECT_EQ(pipe.drain(), "a line\n");
}

}  // namespace
