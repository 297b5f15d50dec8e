#include "tests/primer_first_run/hook_check.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/environment.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"
#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/run_context.hpp"
#include "runner/text/escape.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_directory.hpp"
#include "support/working_directory.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using primer::ExtraEnv;
using primer::ToolRun;
using Expected = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A space and a non-ASCII letter, so the home must reach the child as UTF-8 in one piece.
const fs::path CASE_HOME(u8"/case/caf\u00e9 home");

// The ten variables as the child must see them when no extra pair is given.
Expected plain_child_env() {
    return {
        {"ZARVO_HOME", "/case/caf\xc3\xa9 home"},
        {"CLAUDE_PLUGIN_ROOT", "/case/caf\xc3\xa9 home"},
        {"HOME", "/case/caf\xc3\xa9 home"},
        {"USERPROFILE", "/case/caf\xc3\xa9 home"},
        {"ZARVO_OVERRIDE_PKG_VERSION", "9.9.9"},
        {"ZARVO_TRAMPOLINE_GUARD", "1"},
        {"BRASK_ECHO_COMMUNE", std::nullopt},
        {"BRASK_SESSION_ID", std::nullopt},
        {"BRASK_HANDOFF_CHILD", std::nullopt},
        {"BRASK_SKIP_RESUME", std::nullopt},
    };
}

Expected with_changes(Expected base, const Expected& changes) {
    // Not a structured binding: clang 14 cannot capture one in a lambda.
    for (const auto& change : changes) {
        const auto entry = std::find_if(base.begin(), base.end(),
                                        [&](const auto& pair) { return pair.first == change.first; });
        if (entry == base.end()) {
            ADD_FAILURE() << "a row may only change one of the ten, not " << change.first;
            continue;
        }
        entry->second = change.second;
    }
    return base;
}

std::optional<std::string> env_entry(const json& probe, const std::string& name) {
    const json& env = probe.at("env");
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->get<std::string>();
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(x) == lower(y);
           });
}

// Every entry of the child's environment whose name is this one in any letter case.
std::map<std::string, std::string> entries_in_any_case(const json& probe, std::string_view name) {
    std::map<std::string, std::string> found;
    for (const auto& [entry, value] : probe.at("env").items()) {
        if (same_ignoring_case(entry, name)) found[entry] = value.get<std::string>();
    }
    return found;
}

// The tool settings as this process's environment holds them now: each test changes them
// between its calls, as no run of the suite does.
primer::ToolSettings settings_now(runner::SourceLocation where = runner::SourceLocation::current()) {
    return primer::read_tool_settings(runner::process_setting, where);
}

void expect_env(const json& probe, const Expected& expected, std::string_view label) {
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(env_entry(probe, name), value) << label << ": " << name;
    }
}

// The probe's one JSON line, after checking the run ended well and wrote nothing else.
json probe_of(const ToolRun& run) {
    EXPECT_TRUE(run.status.success()) << platform::describe(run.status) << "\n" << run.stderr_bytes;
    EXPECT_EQ(run.stderr_bytes, "");
    EXPECT_TRUE(run.stdout_bytes.ends_with('\n')) << run.stdout_bytes;
    EXPECT_EQ(std::count(run.stdout_bytes.begin(), run.stdout_bytes.end(), '\n'), 1) << run.stdout_bytes;
    return json::parse(run.stdout_bytes);
}

// Megabyte outputs: say where they differ instead of printing both.
void expect_same_bytes(const std::string& actual, const std::string& expected, std::string_view label) {
    EXPECT_EQ(actual.size(), expected.size()) << label;
    const auto [at, unused] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    EXPECT_EQ(at, actual.end()) << label << ": first difference at byte " << (at - actual.begin());
}

class HookCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // A wrapper or a limit from the calling shell would change every result here.
        env_.set("PRIMER_TOOL_RUNNER", std::nullopt);
        env_.set("PRIMER_TOOL_TIMEOUT", std::nullopt);
        tool_ = selftest::built_program("fault_tool");
        ASSERT_TRUE(fs::is_regular_file(tool_)) << tool_;
        set("PRIMER_BIN_brask", platform::utf8_of(tool_));
        in_case_.emplace(context_);
    }

    void TearDown() override { in_case_.reset(); }

    // Changes this process's environment until the test ends.
    void set(std::string_view name, std::optional<std::string_view> value) { env_.set(name, value); }

    void faults(std::string_view items) { set("FAULT_TOOL", items); }

    // Runs the call, which must fail the case, and returns the failure's message once the
    // report for it is found in the capture, located at the caller in this file.
    template <class Call>
    std::string failure_of(Call&& call) {
        capture_->take();
        try {
            call();
        } catch (const runner::CaseFailure& failure) {
            const std::string report = capture_->take();
            EXPECT_NE(report.find("hook_check_test.cpp:"), std::string::npos) << report;
            EXPECT_NE(report.find(":\n" + failure.message() + "\n"), std::string::npos) << report;
            return failure.message();
        }
        ADD_FAILURE() << "no failure raised";
        return {};
    }

    fs::path tool_;
    std::shared_ptr<runner::CaptureBuffer> capture_ = std::make_shared<runner::CaptureBuffer>();

private:
    // The calls fail as in a case of a run of the test's own, into the capture.
    runner::RunContext run_;
    runner::CaseContext context_{.run = &run_, .capture = capture_.get()};
    std::optional<runner::CaseScope> in_case_;
    selftest::ScopedEnv env_;
};

// ---- what the child is given ----

TEST_F(HookCheck, ChildGetsTheOneArgumentAndThePayloadBytesExactly) {
    faults("probe");
    const struct {
        const char* label;
        std::string payload;
    } rows[] = {
        {"no line end", R"({"session_id":"s1","tool_name":"Bash"})"},
        {"unicode", "{\"q\":\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x99\x82\"}"},
        {"line ends kept as they are", "one\r\ntwo\n\n"},
        {"a NUL byte inside", std::string("a\0b", 3)},
        {"nothing at all", ""},
    };
    for (const auto& row : rows) {
        const json probe = probe_of(primer::run_hook_check(settings_now(), CASE_HOME, row.payload));
        EXPECT_EQ(probe.at("args"), json::array({"hook-check"})) << row.label;
        EXPECT_EQ(probe.at("stdin").get<std::string>(), row.payload) << row.label;
    }
}

TEST_F(HookCheck, ChildEnvironmentIsSetRemovedOrInherited) {
    faults("probe");
    // Everything the fixture overrides or removes is present in this process first.
    set("ZARVO_HOME", "/process/zarvo");
    set("CLAUDE_PLUGIN_ROOT", "/process/root");
    set("HOME", "/process/home");
    set("USERPROFILE", "/process/profile");
    set("ZARVO_OVERRIDE_PKG_VERSION", "1.0.0");
    set("ZARVO_TRAMPOLINE_GUARD", "0");
    set("BRASK_ECHO_COMMUNE", "1");
    set("BRASK_SESSION_ID", "parent-session");
    set("BRASK_HANDOFF_CHILD", "1");
    set("BRASK_SKIP_RESUME", "1");
    set("HOOK_CHECK_TEST_INHERITED", "a = b \xc3\xa9 \"quoted\" ");

    const json probe = probe_of(primer::run_hook_check(settings_now(), CASE_HOME, "{}"));
    expect_env(probe, plain_child_env(), "plain run");
    EXPECT_EQ(env_entry(probe, "HOOK_CHECK_TEST_INHERITED"), "a = b \xc3\xa9 \"quoted\" ");
    EXPECT_EQ(env_entry(probe, "FAULT_TOOL"), "probe");
    // The changes are the child's alone; this process keeps its own values.
    EXPECT_EQ(platform::get_env("HOME"), "/process/home");
    EXPECT_EQ(platform::get_env("BRASK_SESSION_ID"), "parent-session");
}

TEST_F(HookCheck, ExtraPairsComeLastAndWinForTheirNameOnly) {
    faults("probe");
    set("BRASK_ECHO_COMMUNE", "from-this-process");
    set("BRASK_SESSION_ID", "parent-session");
    const struct {
        const char* label;
        ExtraEnv extra;
        Expected changes;  // from the plain child environment
    } rows[] = {
        {"a removed name comes back", {{"BRASK_ECHO_COMMUNE", "1"}}, {{"BRASK_ECHO_COMMUNE", "1"}}},
        {"only ZARVO_HOME moves",
         {{"ZARVO_HOME", "/elsewhere"}},
         {{"ZARVO_HOME", "/elsewhere"}}},
        {"the last of two pairs wins",
         {{"ZARVO_TRAMPOLINE_GUARD", "0"}, {"ZARVO_TRAMPOLINE_GUARD", "2"}},
         {{"ZARVO_TRAMPOLINE_GUARD", "2"}}},
        {"an empty value is set, not removed",
         {{"ZARVO_OVERRIDE_PKG_VERSION", ""}, {"BRASK_SKIP_RESUME", ""}},
         {{"ZARVO_OVERRIDE_PKG_VERSION", ""}, {"BRASK_SKIP_RESUME", ""}}},
    };
    for (const auto& row : rows) {
        const json probe = probe_of(primer::run_hook_check(settings_now(), CASE_HOME, "{}", row.extra));
        expect_env(probe, with_changes(plain_child_env(), row.changes), row.label);
    }
}

TEST_F(HookCheck, NamesThatDifferOnlyInCaseAreOneVariableWhereTheSystemSaysSo) {
    faults("probe");
    const bool folded = platform::env_names_equal("a", "A");
    using Entries = std::map<std::string, std::string>;
    const struct {
        const char* label;
        ExtraEnv in_this_process;
        ExtraEnv extra;
        const char* name;
        Entries separate;  // where case makes a name of its own
        Entries same;      // where it does not
    } rows[] = {
        {"a lower-case pair sets the guard despite its removal",
         {{"BRASK_ECHO_COMMUNE", "from-this-process"}},
         {{"brask_echo_commune", "1"}},
         "BRASK_ECHO_COMMUNE",
         {{"brask_echo_commune", "1"}},
         {{"brask_echo_commune", "1"}}},
        {"the removal reaches an inherited lower-case spelling",
         {{"brask_echo_commune", "from-this-process"}},
         {},
         "BRASK_ECHO_COMMUNE",
         {{"brask_echo_commune", "from-this-process"}},
         {}},
        {"a mixed-case pair replaces the home the fixture sets",
         {},
         {{"Zarvo_Home", "/elsewhere"}},
         "ZARVO_HOME",
         {{"ZARVO_HOME", "/case/caf\xc3\xa9 home"}, {"Zarvo_Home", "/elsewhere"}},
         {{"Zarvo_Home", "/elsewhere"}}},
    };
    for (const auto& row : rows) {
        for (const char* spelling : {"BRASK_ECHO_COMMUNE", "brask_echo_commune"}) set(spelling, std::nullopt);
        for (const auto& [name, value] : row.in_this_process) set(name, value);
        const json probe = probe_of(primer::run_hook_check(settings_now(), CASE_HOME, "{}", row.extra));
        EXPECT_EQ(entries_in_any_case(probe, row.name), folded ? row.same : row.separate) << row.label;
    }
}

TEST_F(HookCheck, RunnerVariableWrapsTheToolWithItsOwnArguments) {
    const std::string tool = platform::utf8_of(tool_);
    if (tool.find(' ') != std::string::npos) {
        GTEST_SKIP() << "the runner variable splits at spaces, and the build path holds one: " << tool;
    }
    // The wrapper is the probe itself, so it reports what it was handed.
    faults("probe");
    const struct {
        std::string runner;
        json args;
    } rows[] = {
        {tool + " a b", json::array({"a", "b", tool, "hook-check"})},
        {tool, json::array({tool, "hook-check"})},
        {tool + "  x", json::array({"", "x", tool, "hook-check"})},
        {"", json::array({"hook-check"})},
    };
    for (const auto& row : rows) {
        set("PRIMER_TOOL_RUNNER", row.runner);
        const json probe = probe_of(primer::run_hook_check(settings_now(), CASE_HOME, "{}"));
        EXPECT_EQ(probe.at("args"), row.args) << '"' << row.runner << '"';
    }
}

// ---- what the run gives back ----

TEST_F(HookCheck, ExitStatusIsReturnedAndCheckedInItsPlainForm) {
    const struct {
        const char* faults;
        unsigned code;
        const char* message;  // nothing: the check passes
    } rows[] = {
        {"no_output_at_all", 0, nullptr},
        {"no_output_at_all,exit=3", 3, "exit non-zero: exit status: 3"},
        {"no_output_at_all,exit=200", 200, "exit non-zero: exit status: 200"},
    };
    for (const auto& row : rows) {
        faults(row.faults);
        const ToolRun run = primer::run_hook_check(settings_now(), CASE_HOME, "{}");
        EXPECT_EQ(run.status.code, row.code) << row.faults;
        EXPECT_EQ(run.status.signal, 0) << row.faults;
        EXPECT_EQ(run.stdout_bytes, "") << row.faults;
        EXPECT_EQ(run.stderr_bytes, "") << row.faults;
        if (row.message) {
            EXPECT_EQ(failure_of([&] { primer::check_exit_status(run); }), row.message);
        } else {
            EXPECT_NO_THROW(primer::check_exit_status(run));
        }
    }
}

// Megabytes each way, in each order a tool may take them: the run feeds the payload while it
// drains both outputs, so none of them waits for another.
TEST_F(HookCheck, LargePayloadsAndOutputsPassWholeInEachOrder) {
    const std::string x_flood = std::string(1048576, 'x') + "\n";
    const std::string y_flood = std::string(4194304, 'y') + "\n";
    const struct {
        const char* label;
        const char* faults;
        std::string payload;
        std::string stdout_start;
        bool probe_follows;  // after the start, the probe's line; else nothing more
        std::string stderr_bytes;
    } rows[] = {
        {"a payload the tool never reads", "no_read_stdin", std::string(8 * 1024 * 1024, 'p'), "", false, ""},
        // Both pipes are full at once: a writer that does not drain at the same time hangs here.
        {"a megabyte written before the payload is read", "flood_before_read=1048576,probe",
         std::string(1024 * 1024, 'p'), x_flood, true, ""},
        // A subagent event keeps the tool silent, so the floods are all it writes.
        {"four megabytes on each output", "flood_stdout=4194304,flood_stderr=4194304", R"({"agent_id":"a1"})",
         y_flood, false, y_flood},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        faults(row.faults);
        const ToolRun run = primer::run_hook_check(settings_now(), CASE_HOME, row.payload);
        EXPECT_TRUE(run.status.success()) << platform::describe(run.status);
        if (!run.stdout_bytes.starts_with(row.stdout_start)) {
            ADD_FAILURE() << "stdout does not start as expected; it holds " << run.stdout_bytes.size()
                          << " bytes";
            continue;
        }
        const std::string rest = run.stdout_bytes.substr(row.stdout_start.size());
        if (row.probe_follows) {
            const json probe = probe_of(ToolRun{run.status, rest, run.stderr_bytes});
            expect_same_bytes(probe.at("stdin").get<std::string>(), row.payload, "stdin");
        } else {
            expect_same_bytes(rest, "", "the rest of stdout");
            expect_same_bytes(run.stderr_bytes, row.stderr_bytes, "stderr");
        }
    }
}

// ---- finding the tool ----

TEST_F(HookCheck, ToolPathThatIsNotARegularFileFailsBeforeAnyRunNamingTheFileLookedAt) {
    const selftest::ScratchDirectory work;
    const selftest::WorkingDirectory inside(work.path());
    // The absolute file as the message shows it: relative values are taken from the working
    // directory as the OS makes paths absolute (on Windows a path without a drive letter
    // gets the current one, and `.` is the folder itself).
    const auto shown = [](const fs::path& file) {
        return runner::text::quoted_form(platform::utf8_of(file));
    };
    const struct {
        std::string value;
        std::string file;
        std::string origin;
    } rows[] = {
        {"/nonexistent/primer-selftest/brask", shown(fs::absolute("/nonexistent/primer-selftest/brask")),
         R"(PRIMER_BIN_brask is "/nonexistent/primer-selftest/brask")"},
        {"C:\\no such\\brask", shown(fs::absolute("C:\\no such\\brask")),
         R"(PRIMER_BIN_brask is "C:\\no such\\brask")"},
        {".", shown(fs::absolute(".")), R"(PRIMER_BIN_brask is ".")"},
        {"no-brask", shown(fs::current_path() / "no-brask"), R"(PRIMER_BIN_brask is "no-brask")"},
        // Bytes that are not text name the path they spell, shown byte for byte.
        {"/nonexistent/caf\xed\xa0\x80/brask",
         shown(fs::absolute(platform::path_from_utf8("/nonexistent/caf\xed\xa0\x80/brask"))),
         R"(PRIMER_BIN_brask is "/nonexistent/caf\xed\xa0\x80/brask")"},
    };
    for (const auto& row : rows) {
        set("PRIMER_BIN_brask", row.value);
        EXPECT_EQ(failure_of([] { primer::run_hook_check(settings_now(), CASE_HOME, "{}"); }),
                  "brask binary must be built: no regular file at " + row.file + " (" + row.origin + ")")
            << row.value;
    }
}

// A working directory holding the probe as `mytool`, also in a folder `tools`, and a PATH
// that holds nothing but a folder with programs of their own.
class ToolsInTheWorkingDirectory : public HookCheck {
protected:
    void SetUp() override {
        HookCheck::SetUp();
        fs::create_directory(work_.path() / "tools");
        fs::copy_file(tool_, work_.path() / name_);
        fs::copy_file(tool_, work_.path() / "tools" / name_);
        set("PATH", on_path_.text());
        faults("probe");
    }

    const std::string name_ = "mytool" + std::string(platform::executable_suffix());
    selftest::ScratchDirectory work_;
    selftest::ScratchDirectory on_path_;
};

TEST_F(ToolsInTheWorkingDirectory, RelativeToolPathIsThatFileNeverOneFoundOnPath) {
    // Not the probe: if this one runs, the output shows it.
    fs::copy_file(selftest::built_program("brask"), on_path_.path() / name_);
    const selftest::WorkingDirectory inside(work_.path());
    const struct {
        std::string value;
        fs::path file;
    } rows[] = {
        {name_, work_.path() / name_},
        {"tools/" + name_, work_.path() / "tools" / name_},
    };
    for (const auto& row : rows) {
        set("PRIMER_BIN_brask", row.value);
        const fs::path located = primer::locate_tool(settings_now());
        EXPECT_TRUE(located.is_absolute()) << located;
        EXPECT_TRUE(fs::equivalent(located, row.file)) << located;
        const ToolRun run = primer::run_hook_check(settings_now(), CASE_HOME, "{}");
        EXPECT_TRUE(run.stdout_bytes.starts_with(R"({"args":["hook-check"],)"))
            << row.value << ": not the probe ran: " << run.stdout_bytes;
    }
}

TEST_F(ToolsInTheWorkingDirectory, RunnerCommandIsFoundOnPathAndGivenTheToolsAbsolutePath) {
    const std::string wrapper = "mywrapper" + std::string(platform::executable_suffix());
    fs::copy_file(tool_, on_path_.path() / wrapper);
    const selftest::WorkingDirectory inside(work_.path());
    set("PRIMER_BIN_brask", name_);
    set("PRIMER_TOOL_RUNNER", wrapper + " -x");
    const json probe = probe_of(primer::run_hook_check(settings_now(), CASE_HOME, "{}"));
    EXPECT_EQ(probe.at("args"), json::array({"-x", platform::utf8_of(fs::current_path() / name_), "hook-check"}));
}

// What could not be started is named before the system's reason: the tool by its absolute
// path, a runner command by the name it was given.
TEST_F(ToolsInTheWorkingDirectory, ProgramThatCannotBeStartedIsNamedBeforeTheSystemsReason) {
    const std::string start = "brask hook-check subprocess failed to spawn: ";
    const fs::path not_a_program = work_.path() / ("text" + std::string(platform::executable_suffix()));
    selftest::write_file(not_a_program, "not a program\n");
    fs::permissions(not_a_program, fs::perms::owner_read | fs::perms::owner_write);
    const struct {
        std::string tool;
        std::optional<std::string> runner;
        std::string named;
        std::string posix_reason;
    } rows[] = {
        {platform::utf8_of(not_a_program), std::nullopt,
         runner::text::quoted_form(platform::utf8_of(not_a_program)), "Permission denied (os error 13)"},
        {platform::utf8_of(work_.path() / name_), "no-such-runner -x",
         R"("no-such-runner" (PRIMER_TOOL_RUNNER))", "No such file or directory (os error 2)"},
    };
    for (const auto& row : rows) {
        set("PRIMER_BIN_brask", row.tool);
        set("PRIMER_TOOL_RUNNER", row.runner);
        const std::string message =
            failure_of([] { primer::run_hook_check(settings_now(), CASE_HOME, "{}"); });
        const std::string named = start + row.named + ": ";
        // Windows gives its own reasons (a file that is no program, a command not found).
        if (platform::executable_suffix().empty()) {
            EXPECT_EQ(message, named + row.posix_reason);
        } else {
            EXPECT_TRUE(message.starts_with(named) && message.size() > named.size()) << message;
        }
    }
}

TEST_F(HookCheck, WithoutTheVariableTheToolBesideThisExecutableIsUsed) {
    set("PRIMER_BIN_brask", std::nullopt);
    const fs::path beside = tool_.parent_path() / ("brask" + std::string(platform::executable_suffix()));
    EXPECT_EQ(primer::locate_tool(settings_now()), beside);
}

// ---- the run's settings ----

// The settings are the run's, taken when it starts: what the environment says later changes
// no call, while each call still looks for the tool again.
TEST_F(HookCheck, CallsUseTheSettingsTheRunTookAndFindTheToolAfresh) {
    faults("probe");
    const selftest::ScratchDirectory scratch;
    const fs::path copy = scratch.path() / ("brask" + std::string(platform::executable_suffix()));
    fs::copy_file(tool_, copy);
    set("PRIMER_BIN_brask", platform::utf8_of(copy));
    primer::take_tool_settings();
    set("PRIMER_BIN_brask", "/nonexistent/primer-selftest/brask");
    set("PRIMER_TOOL_RUNNER", "no-such-runner -x");
    set("PRIMER_TOOL_TIMEOUT", "abc");
    set("PRIMER_TOOL_OUTPUT_MAX_BYTES", "x");
    const json probe = probe_of(primer::run_hook_check(CASE_HOME, "{}"));
    EXPECT_EQ(probe.at("args"), json::array({"hook-check"}));

    fs::remove(copy);
    EXPECT_EQ(failure_of([] { primer::run_hook_check(CASE_HOME, "{}"); }),
              "brask binary must be built: no regular file at " +
                  runner::text::quoted_form(platform::utf8_of(copy)) + " (PRIMER_BIN_brask is " +
                  runner::text::quoted_form(platform::utf8_of(copy)) + ")");
}

// A setting the run cannot use stops it where the run takes them, each at a place of its own
// that the report names.
TEST_F(HookCheck, TakingASettingThatCannotBeUsedFailsAtItsOwnPlace) {
    const struct {
        const char* name;
        const char* value;
        const char* message;
    } rows[] = {
        {"PRIMER_TOOL_TIMEOUT", "abc",
         "PRIMER_TOOL_TIMEOUT is `abc`, should be a positive whole number of seconds."},
        {"PRIMER_TOOL_OUTPUT_MAX_BYTES", "x",
         "PRIMER_TOOL_OUTPUT_MAX_BYTES is `x`, should be a whole number of bytes."},
    };
    // The compilers tell a place's column each their own way: the places are told apart by
    // line and column together, which both keep distinct.
    std::vector<std::pair<std::uint_least32_t, std::uint_least32_t>> places;
    for (const auto& row : rows) {
        set("PRIMER_TOOL_TIMEOUT", std::nullopt);
        set("PRIMER_TOOL_OUTPUT_MAX_BYTES", std::nullopt);
        set(row.name, row.value);
        try {
            primer::take_tool_settings();
            ADD_FAILURE() << row.name << ": no failure raised";
        } catch (const runner::CaseFailure& failure) {
            EXPECT_EQ(failure.message(), row.message);
            EXPECT_TRUE(std::string_view(failure.where().file_name()).ends_with("hook_check.cpp"))
                << failure.where().file_name();
            places.emplace_back(failure.where().line(), failure.where().column());
        }
    }
    ASSERT_EQ(places.size(), 2U);
    EXPECT_NE(places[0], places[1]) << "both settings fail at one place";
}

// ---- the time limit ----

TEST_F(HookCheck, GenerousOrEmptyLimitLeavesAQuickRunAlone) {
    faults("probe");
    // Set but empty means no limit, as unset does.
    for (const char* value : {"600", ""}) {
        set("PRIMER_TOOL_TIMEOUT", value);
        const json probe = probe_of(primer::run_hook_check(settings_now(), CASE_HOME, "{}"));
        EXPECT_EQ(probe.at("stdin"), "{}") << '"' << value << '"';
    }
}

TEST_F(HookCheck, LimitThatIsNotAPositiveWholeNumberFailsTheCase) {
    faults("probe");
    const struct {
        const char* value;
        const char* message;
    } rows[] = {
        {"abc", "PRIMER_TOOL_TIMEOUT is `abc`, should be a positive whole number of seconds."},
        {"0", "PRIMER_TOOL_TIMEOUT is `0`, should be a positive whole number of seconds."},
        {"-1", "PRIMER_TOOL_TIMEOUT is `-1`, should be a positive whole number of seconds."},
        {"1.5", "PRIMER_TOOL_TIMEOUT is `1.5`, should be a positive whole number of seconds."},
        {" 5", "PRIMER_TOOL_TIMEOUT is ` 5`, should be a positive whole number of seconds."},
        {"4294967296",
         "PRIMER_TOOL_TIMEOUT is `4294967296`, should be a positive whole number of seconds up to "
         "4294967295."},
    };
    for (const auto& row : rows) {
        set("PRIMER_TOOL_TIMEOUT", row.value);
        EXPECT_EQ(failure_of([] { primer::run_hook_check(settings_now(), CASE_HOME, "{}"); }), row.message)
            << row.value;
    }
}

// The limit read alone: digits only, no sign, up to what 32 bits hold.
TEST_F(HookCheck, LimitIsAnUnsignedCountOfSecondsWithoutASign) {
    const struct {
        const char* value;
        std::string expected;
    } rows[] = {
        {"", "no limit"},
        {"30", "30000 ms"},
        {"4294967295", "4294967295000 ms"},
        {"+5", "PRIMER_TOOL_TIMEOUT is `+5`, should be a positive whole number of seconds."},
        // Not text is no number, never unset: shown byte for byte. (Three bytes that the
        // environment keeps as they are everywhere: on Windows a lone surrogate.)
        {"5\xed\xa0\x80",
         "PRIMER_TOOL_TIMEOUT is `5\\xed\\xa0\\x80`, should be a positive whole number of seconds."},
    };
    for (const auto& row : rows) {
        set("PRIMER_TOOL_TIMEOUT", row.value);
        const auto limit = primer::timeout_of(runner::process_setting);
        const std::string shown = limit.failure() != nullptr ? limit.failure()->message
                                  : limit.value()            ? std::to_string(limit.value()->count()) + " ms"
                                                             : "no limit";
        EXPECT_EQ(shown, row.expected) << row.value;
    }
}

}  // namespace
