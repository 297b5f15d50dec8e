// The stand-in brask's read of the sentinel: only a regular file of the state root, at most
// its cap, counts; whatever else is there reads as not primed and never holds the hook up.
#include <filesystem>
#include <string>
#include <system_error>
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

// Runs the stand-in's hook check with the state root `home`, as the suite would.
platform::ChildResult run_stand_in(const fs::path& home) {
    platform::ChildSpec request;
    request.program = selftest::built_program("brask");
    request.args = {"hook-check"};
    request.stdin_bytes = R"({"session_id":"sess-stand-in"})";
    request.env_changes = {{"ZARVO_HOME", platform::utf8_of(home)},
                           {"ZARVO_OVERRIDE_PKG_VERSION", "9.9.9"},
                           {"BRASK_ECHO_COMMUNE", std::nullopt}};
    platform::ChildResult result;
    if (const std::error_code error = platform::run_child(request, result)) throw std::system_error(error);
    return result;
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

}  // namespace
