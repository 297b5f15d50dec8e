// The stand-in brask's read of the sentinel: only a regular file of the state root, at most
// its cap, counts; whatever else is there reads as not primed and never holds the hook up.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/path.hpp"
#include "platform/process.hpp"
#include "platform/testing.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/scratch_directory.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* RECORD = R"({"version":"9.9.9"})";

// A record of the version padded with spaces, which JSON allows, to this many bytes.
std::string padded_record(std::size_t bytes) {
    std::string text = RECORD;
    text.resize(bytes, ' ');
    return text;
}

// Runs the stand-in with these arguments and environment changes, the version in force set
// and no echo, an event on stdin.
platform::ChildResult run_brask(std::vector<std::string> args, std::vector<platform::EnvChange> env) {
    platform::ChildSpec request;
    request.program = selftest::built_program("brask");
    request.args = std::move(args);
    request.stdin_bytes = R"({"session_id":"sess-stand-in"})";
    request.env_changes = {{"ZARVO_OVERRIDE_PKG_VERSION", "9.9.9"}, {"BRASK_ECHO_COMMUNE", std::nullopt}};
    request.env_changes.insert(request.env_changes.end(), env.begin(), env.end());
    platform::ChildResult result;
    if (const std::error_code error = platform::run_child(request, result)) throw std::system_error(error);
    return result;
}

// Runs the stand-in's hook check with the state root `home`, as the suite would.
platform::ChildResult run_stand_in(const fs::path& home) {
    return run_brask({"hook-check"}, {{"ZARVO_HOME", platform::utf8_of(home)}});
}

// A record past the cap, a link to a device that never ends, a pipe with no writer: each is
// read as no record, so the primer is due, and the run ends at once (a read that waited on
// the pipe would hold this test up until its time ran out). A record of the cap's size
// still counts.
TEST(StandIn, ReadsOnlyARegularSentinelWithinItsCap) {
    const struct {
        const char* label;
        std::error_code (*plant)(const fs::path& sentinel);
        bool primed;
    } rows[] = {
        {"a record of 64 KiB",
         [](const fs::path& sentinel) {
             selftest::write_file(sentinel, padded_record(65536));
             return std::error_code();
         },
         true},
        {"a record one byte past 64 KiB",
         [](const fs::path& sentinel) {
             selftest::write_file(sentinel, padded_record(65537));
             return std::error_code();
         },
         false},
        {"a sparse file of a GiB",
         [](const fs::path& sentinel) {
             selftest::write_file(sentinel, RECORD);
             std::error_code error;
             fs::resize_file(sentinel, 1ull << 30, error);
             return error;
         },
         false},
        {"a link to a record",
         [](const fs::path& sentinel) {
             selftest::write_file(sentinel.parent_path().parent_path() / "record", RECORD);
             return platform::make_file_link(sentinel, sentinel.parent_path().parent_path() / "record");
         },
         false},
        {"a link to /dev/zero",
         [](const fs::path& sentinel) {
             if (!fs::exists("/dev/zero")) return std::make_error_code(std::errc::not_supported);
             return platform::make_file_link(sentinel, "/dev/zero");
         },
         false},
        {"a pipe with no writer", [](const fs::path& sentinel) { return platform::make_fifo(sentinel); },
         false},
    };
    std::string not_made;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const selftest::ScratchDirectory scratch;
        const fs::path home = scratch.path() / "home";
        fs::create_directory(home);
        const fs::path sentinel = home / "last-seen-version.json";
        if (row.plant(sentinel)) {
            not_made += std::string(" ") + row.label + ";";
            continue;
        }
        const platform::ChildResult result = run_stand_in(home);
        EXPECT_TRUE(result.status.success()) << result.stderr_bytes;
        EXPECT_EQ(result.stderr_bytes, "");
        if (row.primed) {
            EXPECT_EQ(result.stdout_bytes, "");
        } else {
            EXPECT_NE(result.stdout_bytes.find("<zarvo-primer>"), std::string::npos) << result.stdout_bytes;
            // The record is written anew in the entry's place, never through it.
            EXPECT_EQ(fs::symlink_status(sentinel).type(), fs::file_type::regular);
            EXPECT_EQ(selftest::read_file(sentinel), RECORD);
        }
    }
    if (!not_made.empty()) GTEST_SKIP() << "this system could not make" << not_made;
}

// Without ZARVO_HOME (or with it empty) the state lives in ".zarvo" of the home directory,
// HOME before USERPROFILE, made when missing; with neither the run says so and shows nothing.
TEST(StandIn, StateRootIsZarvoHomeElseZarvoInTheHomeDirectory) {
    const selftest::ScratchDirectory scratch;
    const fs::path home = scratch.path() / "home";
    const fs::path profile = scratch.path() / "profile";
    const struct {
        const char* label;
        std::vector<platform::EnvChange> env;
        std::optional<fs::path> sentinel;  // none: no state root
    } rows[] = {
        {"HOME",
         {{"ZARVO_HOME", std::nullopt}, {"HOME", platform::utf8_of(home)}, {"USERPROFILE", std::nullopt}},
         home / ".zarvo" / "last-seen-version.json"},
        {"ZARVO_HOME empty",
         {{"ZARVO_HOME", ""}, {"HOME", platform::utf8_of(home)}, {"USERPROFILE", platform::utf8_of(profile)}},
         home / ".zarvo" / "last-seen-version.json"},
        {"USERPROFILE",
         {{"ZARVO_HOME", std::nullopt}, {"HOME", std::nullopt}, {"USERPROFILE", platform::utf8_of(profile)}},
         profile / ".zarvo" / "last-seen-version.json"},
        {"ZARVO_HOME over both",
         {{"ZARVO_HOME", platform::utf8_of(scratch.path() / "state")},
          {"HOME", platform::utf8_of(home)},
          {"USERPROFILE", platform::utf8_of(profile)}},
         scratch.path() / "state" / "last-seen-version.json"},
        {"none", {{"ZARVO_HOME", std::nullopt}, {"HOME", ""}, {"USERPROFILE", std::nullopt}}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        for (const fs::path& folder : {home, profile, scratch.path() / "state"}) {
            fs::remove_all(folder);
            fs::create_directory(folder);
        }
        const platform::ChildResult first = run_brask({"hook-check"}, row.env);
        EXPECT_EQ(first.status.code, 0u);
        if (!row.sentinel) {
            EXPECT_EQ(first.stdout_bytes, "");
            EXPECT_EQ(first.stderr_bytes,
                      "brask: cannot find the state directory: neither ZARVO_HOME nor HOME is set\n");
            for (const fs::path& folder : {home, profile, scratch.path() / "state"})
                EXPECT_EQ(selftest::names_in(folder), std::vector<std::string>{}) << folder;
            continue;
        }
        EXPECT_NE(first.stdout_bytes.find("<zarvo-primer>"), std::string::npos) << first.stdout_bytes;
        EXPECT_EQ(first.stderr_bytes, "");
        ASSERT_TRUE(fs::exists(*row.sentinel));
        EXPECT_EQ(selftest::read_file(*row.sentinel), RECORD);
        // The record is found where it was written: the next run is silent.
        const platform::ChildResult second = run_brask({"hook-check"}, row.env);
        EXPECT_EQ(second.stdout_bytes, "");
        EXPECT_EQ(second.stderr_bytes, "");
    }
}

// Anything but `hook-check` or `--version` alone is a usage error: status 2, the usage on
// stderr, nothing on stdout.
TEST(StandIn, AnyOtherCommandLineGivesTheUsageAndStatusTwo) {
    const std::vector<std::string> rows[] = {
        {}, {"hook"}, {"hook-check", "extra"}, {"--help"}, {"--version", "x"}};
    for (const std::vector<std::string>& args : rows) {
        SCOPED_TRACE(testing::PrintToString(args));
        const platform::ChildResult result = run_brask(args, {});
        EXPECT_EQ(result.status.code, 2u);
        EXPECT_FALSE(result.status.success());
        EXPECT_EQ(result.stdout_bytes, "");
        EXPECT_EQ(result.stderr_bytes,
                  "usage: brask hook-check   (reads one hook event as JSON on stdin)\n"
                  "       brask --version\n");
    }
}

// A sentinel that cannot be written is named with the system's reason, after the primer went
// out; the hook still ends with status 0 and leaves no temporary file behind. Root may write
// anywhere, so the ways in are a directory in the sentinel's place and a state root below a file.
TEST(StandIn, ASentinelThatCannotBeWrittenIsNamedAndTheHookStillSucceeds) {
    const struct {
        const char* label;
        const char* posix_reason;
        fs::path (*plant)(const fs::path& scratch);  // gives the state root
    } rows[] = {
        {"a directory in the sentinel's place", "Is a directory",
         [](const fs::path& scratch) {
             fs::create_directories(scratch / "home" / "last-seen-version.json" / "inside");
             return scratch / "home";
         }},
        {"a state root below a file", "Not a directory",
         [](const fs::path& scratch) {
             selftest::write_file(scratch / "file", "a plain file");
             return scratch / "file" / "root";
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const selftest::ScratchDirectory scratch;
        const fs::path root = row.plant(scratch.path());
        const platform::ChildResult result = run_stand_in(root);
        EXPECT_TRUE(result.status.success());
        EXPECT_NE(result.stdout_bytes.find("<zarvo-primer>"), std::string::npos) << result.stdout_bytes;
        const std::string head = "brask: cannot record the version in " +
                                 platform::utf8_of(root / "last-seen-version.json") + ": ";
        if (platform::executable_suffix().empty()) {
            EXPECT_EQ(result.stderr_bytes, head + row.posix_reason + "\n");
        } else {
            EXPECT_TRUE(result.stderr_bytes.starts_with(head) && result.stderr_bytes.ends_with("\n"))
                << result.stderr_bytes;
        }
        const fs::path folder = fs::is_directory(root) ? root : scratch.path();
        std::vector<std::string> left = selftest::names_in(folder);
        std::erase_if(left, [](const std::string& name) { return name.find(".tmp-") == std::string::npos; });
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

}  // namespace
