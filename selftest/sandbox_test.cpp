/*
 * Tests what a primer case gets from its sandbox: three plugin variables swapped for the case, a
 * new temporary home, and a frame that holds both under a lock. Several tests open an inner scope,
 * look at the state inside it and look again once the destructors have run, so the order of scopes
 * is what they test. The environment and the working directory belong to the whole process, so
 * changes to them sit inside guards. The warning for a home that stays is tested twice: its
 * wording from fixed inputs, then a real failed removal with standard error captured.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/path.hpp"
#include "runner/check.hpp"
#include "support/bound_user.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_directory.hpp"
#include "support/working_directory.hpp"
#include "tests/primer_first_run/sandbox.hpp"

namespace {

namespace fs = std::filesystem;

// Puts back the three plugin variables that a test here changes.
class PluginVariables : public ::testing::Test {
protected:
    // Runs before the test body, so the variables are noted before the body's first set_env. gtest
    // builds a new fixture for each test, and destroying it ends env_ even when an ASSERT leaves
    // the body early.
    PluginVariables() {
        for (const char* name : {"ZARVO_HOME", "CLAUDE_PLUGIN_ROOT", "ZARVO_OVERRIDE_PKG_VERSION"}) {
            env_.keep(name);
        }
    }

    selftest::ScopedEnv env_;
};

// The starting state mixes two set variables with one that is absent, so the guard has to remember
// absence as well as values.
TEST_F(PluginVariables, GuardSetsThenRestoresValuesAndAbsence) {
    ASSERT_FALSE(platform::set_env("ZARVO_HOME", "/before/home"));
    ASSERT_FALSE(platform::remove_env("CLAUDE_PLUGIN_ROOT"));
    ASSERT_FALSE(platform::set_env("ZARVO_OVERRIDE_PKG_VERSION", "1.0.0"));
    {
        primer::EnvGuard guard("/case/home", "/case/root", "9.9.9");
        EXPECT_EQ(platform::get_env("ZARVO_HOME"), "/case/home");
        EXPECT_EQ(platform::get_env("CLAUDE_PLUGIN_ROOT"), "/case/root");
        EXPECT_EQ(platform::get_env("ZARVO_OVERRIDE_PKG_VERSION"), "9.9.9");
    }
    EXPECT_EQ(platform::get_env("ZARVO_HOME"), "/before/home");
    // Compared with nullopt and not with an empty string: a variable that is set but empty is a
    // different state from one that was removed.
    EXPECT_EQ(platform::get_env("CLAUDE_PLUGIN_ROOT"), std::nullopt);
    EXPECT_EQ(platform::get_env("ZARVO_OVERRIDE_PKG_VERSION"), "1.0.0");
}

// The version holds valid text beside the invalid home, which shows that one unreadable value does
// not keep the guard from restoring the other.
TEST_F(PluginVariables, GuardWithoutVersionRemovesItAndInvalidTextComesBackAbsent) {
    // A stray byte, and an unpaired surrogate in the form a UTF-16 environment hands out.
    for (const char* invalid : {"not \xff text", "not \xed\xa0\x80 text"}) {
        SCOPED_TRACE(testing::PrintToString(invalid));
        ASSERT_FALSE(platform::set_env("ZARVO_HOME", invalid));
        ASSERT_FALSE(platform::set_env("ZARVO_OVERRIDE_PKG_VERSION", "1.0.0"));
        {
            primer::EnvGuard guard("/h", "/r", std::nullopt);
            // Without a version the guard must hide the outer 1.0.0, not merely leave it alone.
            EXPECT_EQ(platform::get_env("ZARVO_OVERRIDE_PKG_VERSION"), std::nullopt);
        }
        EXPECT_EQ(platform::get_env("ZARVO_HOME"), std::nullopt);
        EXPECT_EQ(platform::get_env("ZARVO_OVERRIDE_PKG_VERSION"), "1.0.0");
    }
}

TEST(CaseHome, IsANewPrivateDirectoryRemovedWithItsContents) {
    // Declared outside the inner scope because the path is still needed after the home object is
    // gone.
    fs::path path;
    {
        primer::CaseHome home;
        path = home.path();
        EXPECT_TRUE(std::regex_match(path.filename().string(),
                                     std::regex(R"(\.tmp[A-Za-z0-9]{6})")));
        EXPECT_EQ(path.parent_path(), platform::temp_directory());
        EXPECT_TRUE(fs::is_empty(path));
        // Two nested levels and a file make the removal recursive; removing a single directory
        // would fail on contents like these.
        fs::create_directories(path / "a" / "b");
        selftest::write_file(path / "a" / "b" / "file", "x");
    }
    EXPECT_FALSE(fs::exists(path));
}

// An error whose text and number are the same on every OS.
class FixedError final : public std::error_category {
public:
    // message() ignores its argument, so the number in the expected lines can only come from the
    // error code itself.
    const char* name() const noexcept override { return "fixed"; }
    std::string message(int) const override { return "Directory not empty"; }
};

TEST(CaseHome, WarningLineNamesTheHomeAndTheError) {
    // An error_code keeps a pointer to its category, so the category has to outlive every code
    // built from it.
    static const FixedError category;
    struct Row {
        std::u8string home;
        int code;
        std::string line;
    };
    // The path is shown quoted: one backslash becomes two, a quote gains a backslash, a line break
    // becomes the two characters \n, and the é stays as its two UTF-8 bytes.
    const Row rows[] = {
        {u8"/tmp/.tmpAbC123", 39,
         "warning: could not remove the case home \"/tmp/.tmpAbC123\": Directory not empty (os error 39)\n"},
        {u8"C:\\Users\\me\\AppData\\Local\\Temp\\.tmpXyZ789", 145,
         "warning: could not remove the case home \"C:\\\\Users\\\\me\\\\AppData\\\\Local\\\\Temp\\\\.tmpXyZ789\": "
         "Directory not empty (os error 145)\n"},
        // Whatever the path holds, the warning stays one line.
        {u8"/tmp/caf\u00e9 \"two\"\nlines", 5,
         "warning: could not remove the case home \"/tmp/caf\xc3\xa9 \\\"two\\\"\\nlines\": "
         "Directory not empty (os error 5)\n"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(primer::home_left_warning(fs::path(row.home), std::error_code(row.code, category)), row.line);
    }
}

// Here there is no system error to report, so the line gives a reason instead. In the second row
// the path left is the home itself, and it is still named in both places.
TEST(CaseHome, WarningLineNamesWhatWasLeftWholeAndWhy) {
    const fs::path home = u8"/tmp/.tmpAbC123";
    const struct {
        platform::LeftWhole left;
        const char* line;
    } rows[] = {
        {{fs::path(u8"/tmp/.tmpAbC123/sub"), platform::LeftWholeWhy::mount_point},
         "warning: could not remove the case home \"/tmp/.tmpAbC123\": \"/tmp/.tmpAbC123/sub\" is a mount point, "
         "left so that nothing outside the home is removed\n"},
        {{home, platform::LeftWholeWhy::replaced},
         "warning: could not remove the case home \"/tmp/.tmpAbC123\": \"/tmp/.tmpAbC123\" is no longer the "
         "directory made for the case, left so that nothing outside the home is removed\n"},
    };
    for (const auto& row : rows) EXPECT_EQ(primer::home_left_warning(home, row.left), row.line);
}

// As root nothing stops a removal, so the home is made where permissions bind.
TEST(CaseHome, HomeThatStaysIsNamedOnStandardError) {
    selftest::WherePermissionsBind bound;
    if (bound.unavailable()) GTEST_SKIP() << *bound.unavailable();
    const selftest::BoundRun run = bound.run([&] {
        const selftest::ScopedEnv setting(
            selftest::temporary_directory_changes(platform::utf8_of(bound.path())));
        // An optional lets reset() run the destructor at a chosen moment: after the path has been
        // read, while the file is still open and the temporary directory setting is still in
        // force.
        std::optional<primer::CaseHome> home(std::in_place);
        const fs::path stuck = home->path() / "stuck";
        fs::create_directory(stuck);
        // An obstacle for each OS: a file held open cannot be removed on Windows, and a
        // directory without write permission keeps its files elsewhere.
        std::ofstream held(stuck / "held");
        held << "held" << std::flush;
        // Has to follow the creation of the file, which needs the same write permission.
        fs::permissions(stuck, fs::perms::owner_read | fs::perms::owner_exec);
        const std::string path = platform::utf8_of(home->path());
        home.reset();
        return path;
    });
    ASSERT_FALSE(run.result.starts_with("threw: ")) << run.result;
    const fs::path path = platform::path_from_utf8(run.result);
    // These assertions end the test before anything is changed, so a result that does not name an
    // entry of the bound directory never reaches remove_tree.
    ASSERT_EQ(path.parent_path(), bound.path());
    ASSERT_TRUE(fs::exists(path / "stuck" / "held")) << run.stderr_bytes;
    // Gives back write permission, without which the removal below would fail just as the home's
    // own did.
    fs::permissions(path / "stuck", fs::perms::owner_all);
    EXPECT_FALSE(platform::remove_tree(path));

    std::string shown_path;  // the path as the quoted form shows it
    for (const char c : run.result) {
        if (c == '\\') shown_path += '\\';
        shown_path += c;
    }
    const std::string start = "warning: could not remove the case home \"" + shown_path + "\": ";
    // An empty executable suffix stands for a POSIX system, where the wording and number of the
    // error can be compared exactly.
    if (platform::executable_suffix().empty()) {
        EXPECT_EQ(run.stderr_bytes, start + "Permission denied (os error 13)\n");
    } else {
        // Windows words its own errors, and wine words some of them otherwise.
        EXPECT_EQ(run.stderr_bytes.substr(0, start.size()), start);
        EXPECT_NE(run.stderr_bytes.find(" (os error "), std::string::npos) << run.stderr_bytes;
        EXPECT_TRUE(run.stderr_bytes.ends_with(")\n")) << run.stderr_bytes;
        // Together with the ending tested above, a single line break means that the warning is the
        // only line written.
        EXPECT_EQ(std::count(run.stderr_bytes.begin(), run.stderr_bytes.end(), '\n'), 1) << run.stderr_bytes;
    }
}

// Unwinding destroys the frame before the handler is entered, so by the checks below the home is
// removed and the variable restored. The earlier value is kept as an optional, so the test works
// whether or not ZARVO_HOME was set.
TEST(CaseFrame, FailingCaseRestoresEverythingAndPoisonsTheLock) {
    const auto before = platform::get_env("ZARVO_HOME");
    fs::path home;
    try {
        primer::CaseFrame frame;
        home = frame.tmp.path();
        EXPECT_EQ(platform::get_env("ZARVO_HOME"), home.string());
        throw std::runtime_error("the case fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(fs::exists(home));
    EXPECT_EQ(platform::get_env("ZARVO_HOME"), before);
    EXPECT_TRUE(primer::ENV_LOCK.poisoned());
    // A poisoned lock is still taken by the next case.
    primer::CaseFrame next;
    EXPECT_TRUE(fs::is_directory(next.tmp.path()));
}

TEST(CaseHome, UnwritableTemporaryDirectoryFailsTheCase) {
    const selftest::ScopedEnv setting(selftest::temporary_directory_changes("/nonexistent/primer-selftest"));
    // EXPECT_THROW matches on type: a std::filesystem error escaping from the constructor would
    // fail here, since the runner expects its own CaseFailure.
    EXPECT_THROW(primer::CaseHome home, runner::CaseFailure);
}

TEST(CaseHome, RelativeTemporaryDirectoryStillGivesAnAbsoluteHome) {
    selftest::ScratchDirectory work;
    fs::create_directory(work.path() / "relative");
    const selftest::ScopedEnv setting(selftest::temporary_directory_changes("relative"));
    // Filled inside the inner scope but declared out here, so it outlives the change of directory.
    // Being declared after the scratch directory, it is also destroyed before it.
    std::optional<primer::CaseHome> home;
    {
        const selftest::WorkingDirectory inside(work.path());
        home.emplace();
    }
    // Back in another working directory, the path still names the home.
    EXPECT_TRUE(home->path().is_absolute()) << home->path();
    EXPECT_TRUE(fs::is_directory(home->path())) << home->path();
    // Compares the directories themselves and not their spelling, which can differ when a link
    // lies on the way.
    EXPECT_TRUE(fs::equivalent(home->path().parent_path(), work.path() / "relative")) << home->path();
}

TEST(Variables, SettingAnInvalidNameFailsWithTheQuotedName) {
    try {
        primer::set_variable("BAD=NAME", "C:\\x");
        FAIL() << "no failure raised";
    } catch (const runner::CaseFailure& failure) {
        // rfind with position 0 can match only at the start, so this tests a prefix; the text
        // after the last colon comes from the system and is left open. In the raw string the two
        // backslashes are the quoted form of the single one passed in.
        EXPECT_EQ(failure.message().rfind(R"(failed to set environment variable `"BAD=NAME"` to `"C:\\x"`: )", 0), 0u)
            << failure.message();
    }
}

}  // namespace
