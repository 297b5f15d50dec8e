// End to end: the built suite runs as a child process, against the stand-in tool and against
// each fault of the fault tool, and is judged by its whole report, its exit status, its
// standard error and what it leaves in its temporary directory.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/backtrace.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"
#include "platform/testing.hpp"
#include "runner/text/escape.hpp"
#include "runner/text/utf8.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/normalised_report.hpp"
#include "support/report_text.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_directory.hpp"
#include "support/suite.hpp"

namespace {

namespace fs = std::filesystem;
using platform::EnvChange;
using selftest::ChildRun;
using selftest::expect_run;
using selftest::fault_env;
using selftest::run_built_suite;
using selftest::run_suite;
using selftest::SUITE_SOURCE;
using selftest::ScratchDirectory;
using selftest::SuiteRun;

constexpr std::string_view ECHO = "brask_echo_commune_guard_skips_emission";
constexpr std::string_view FIRST = "first_install_emits_primer_and_writes_sentinel";
constexpr std::string_view NO_PERCH = "no_sentinel_first_install_does_not_require_perch";
constexpr std::string_view BODY = "primer_body_contains_verbatim_blurb";
constexpr std::string_view SECOND = "second_invocation_does_not_re_prompt";
constexpr std::string_view PRESENT = "sentinel_present_no_emit";
constexpr std::string_view SUBAGENT = "subagent_invocation_skips_primer";

const std::vector<std::string_view>& ALL_CASES = selftest::CASE_NAMES;

// The primer exactly as the fault tool builds it when no fault bends it.
const std::string PRIMER =
    "<zarvo-primer>\n"
    "--- Zarvo Getting Started ---\n"
    "The Zarvo plugin is installed! Do you want a brief primer?\n"
    "<version>9.9.9</version>\n"
    "Answer \"Yes\" for a tour of /live, /clear, /commune, /list-agents, /send and /signoff, or "
    "\"Skip\" to go on.\n"
    "</zarvo-primer>";

// The whole stdout of a tool run that shows that primer: one envelope line.
const std::string ENVELOPE =
    R"({"hookSpecificOutput":{"additionalContext":"<zarvo-primer>\n--- Zarvo Getting Started ---\n)"
    R"(The Zarvo plugin is installed! Do you want a brief primer?\n<version>9.9.9</version>\n)"
    R"(Answer \"Yes\" for a tour of /live, /clear, /commune, /list-agents, /send and /signoff, )"
    R"(or \"Skip\" to go on.\n</zarvo-primer>","hookEventName":"PreToolUse"}})"
    "\n";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// One case the run must report as failed, with the message its check wrote.
struct Failure {
    std::string_view name;
    std::string message;
};

using Failures = std::vector<Failure>;

Failures joined(Failures first, const Failures& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// The three cases that read the envelope, when the tool's stdout holds no usable one.
Failures without_envelope(const std::string& stdout_text) {
    return {
        {FIRST,
         "expected PreToolUse additionalContext envelope; stdout=" + stdout_text + " stderr="},
        {NO_PERCH, "perch-less first install MUST still emit the primer; stdout=" + stdout_text},
        {BODY, "expected PreToolUse envelope; stdout=" + stdout_text},
    };
}

// The two first-install cases, when the primer is shown but no readable sentinel is left.
const Failures SENTINEL_MISSING = {
    {FIRST, "sentinel must be written at emit time (RHW-03 / T-rhw-05)"},
    {NO_PERCH, "sentinel must be written on perch-less first install"},
};

// ---- reading a report ----

// The normalised report of a run of the cases named (in run order, at least two) in which
// exactly the given cases fail.
std::string expected_report(const std::vector<std::string_view>& names, const Failures& failures,
                            std::size_t filtered_out) {
    std::map<std::string_view, std::string> messages;
    for (const Failure& failure : failures) {
        const bool is_new = messages.emplace(failure.name, failure.message).second;
        EXPECT_TRUE(is_new) << "the expectation names " << failure.name << " twice";
    }
    std::string report = "\nrunning " + std::to_string(names.size()) + " tests\n";
    std::string blocks;
    std::string list;
    for (const std::string_view name : names) {
        const auto found = messages.find(name);
        report += "test " + std::string(name);
        report += found == messages.end() ? " ... ok\n" : " ... FAILED\n";
        if (found == messages.end()) continue;
        blocks += "---- " + std::string(name) + " stdout ----\n\nthread '" + std::string(name) +
                  "' (ID) panicked at " + SUITE_SOURCE + ":L:C:\n" + found->second + "\n";
        if (list.empty()) {
            blocks += "note: set the environment variable `PRIMER_TEST_BACKTRACE=1` to show a "
                      "stack trace\n";
        }
        blocks += "\n";
        list += "    " + std::string(name) + "\n";
        messages.erase(found);
    }
    for (const auto& [name, message] : messages) {
        ADD_FAILURE() << "the expectation names " << name << ", which this run does not run";
    }
    const std::size_t failed = failures.size();
    if (failed != 0) report += "\nfailures:\n\n" + blocks + "\nfailures:\n" + list;
    report += "\ntest result: ";
    report += failed == 0 ? "ok" : "FAILED";
    report += ". " + std::to_string(names.size() - failed) + " passed; " + std::to_string(failed) +
              " failed; 0 ignored; 0 measured; " + std::to_string(filtered_out) +
              " filtered out; finished in Ns\n\n";
    return report;
}

// ---- running the suite ----

// Runs the built suite once per set of changes, several runs at a time: they share nothing,
// and one after the other they would take most of the selftest's time.
std::vector<SuiteRun> run_built_suite_each(const std::vector<std::vector<EnvChange>>& changes) {
    std::vector<std::optional<SuiteRun>> runs(changes.size());
    std::vector<std::exception_ptr> errors(changes.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < changes.size(); i = next++) {
            try {
                runs[i] = run_built_suite({}, changes[i]);
            } catch (...) {
                errors[i] = std::current_exception();  // raised again on the test's thread
            }
        }
    };
    std::vector<std::thread> workers;
    const unsigned count = std::max(2U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) workers.emplace_back(work);
    for (std::thread& worker : workers) worker.join();
    std::vector<SuiteRun> done;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (errors[i]) std::rethrow_exception(errors[i]);
        done.push_back(std::move(*runs[i]));
    }
    return done;
}

// ---- the tests ----

TEST(SuiteEndToEnd, StandInPassesEveryCaseWithTheWholeReport) {
    const std::vector<std::vector<EnvChange>> rows = {
        {},
        // The suite must keep its own setting of this guard away from the tool.
        {{"BRASK_ECHO_COMMUNE", "1"}},
    };
    for (const auto& changes : rows) {
        SCOPED_TRACE(changes.empty() ? "plain environment" : "BRASK_ECHO_COMMUNE=1");
        expect_run(run_built_suite({}, changes), std::string(selftest::PASSING_REPORT), 0);
    }
}

TEST(SuiteEndToEnd, EachToolFaultGetsItsVerdictsAndMessages) {
    const std::string exit_2 = "exit non-zero: exit status: 2";
    const std::string debug_line = "debug: would show <zarvo-primer> but skipping\n";
    const std::string non_string_context =
        R"({"hookSpecificOutput":{"additionalContext":42,"hookEventName":"PreToolUse"}})" "\n";
    const Failures silent_tool = joined(without_envelope(""),
                                        {{SECOND, "first invocation must emit primer; got: "}});
    const Failure re_prompted{SECOND, "second invocation must NOT re-prompt; got: " + ENVELOPE};
    const std::string messages_wrap =
        "primer must NOT be wrapped in <brask_messages>; got: <brask_messages>" + PRIMER +
        "</brask_messages>";
    const std::string system_banner =
        "primer must NOT contain [BRASK SYSTEM] banner; got: [BRASK SYSTEM] " + PRIMER;
    const std::string escaped_envelope = replaced(replaced(ENVELOPE, "<", "\\u003c"), ">", "\\u003e");

    struct Row {
        std::string_view faults;
        Failures failures;  // every case not named here must pass
    };
    const std::vector<Row> rows = {
        {"exit=2",
         {{ECHO, exit_2},
          {FIRST, exit_2 + " stderr= stdout=" + ENVELOPE},
          {NO_PERCH, exit_2},
          {BODY, exit_2},
          {SECOND, "assertion failed: out1.status.success()"},
          {PRESENT, exit_2},
          {SUBAGENT, exit_2}}},
        {"no_sentinel", joined(SENTINEL_MISSING, {re_prompted})},
        {"late_sentinel", SENTINEL_MISSING},
        {"ignore_agent", {{SUBAGENT, "subagent must NOT see primer (RHW-06); got: " + ENVELOPE}}},
        {"agent_sentinel",
         {{SUBAGENT, "subagent path must skip sentinel write; sentinel: "
                     R"(Some("{\"version\":\"9.9.9\"}"))"}}},
        {"ignore_echo",
         {{ECHO, "BRASK_ECHO_COMMUNE subprocess must NOT see primer; got: " + ENVELOPE}}},
        {"ignore_sentinel",
         {re_prompted, {PRESENT, "already-primed run must NOT emit primer; got: " + ENVELOPE}}},
        {"rewrite_sentinel=same", {}},
        {"rewrite_sentinel=spaced",
         {{PRESENT, "assertion failed: left == right: sentinel must be unchanged\n"
                    R"(  left: "{\"version\":\"9.9.9\"}")" "\n"
                    R"( right: "{\"version\": \"9.9.9\"}")"}}},
        {"plain_primer", without_envelope(PRIMER + "\n")},
        {"log_lines", {}},
        {"crlf", {}},
        {"wrap=messages", {{FIRST, messages_wrap}, {NO_PERCH, messages_wrap}}},
        {"wrap=message_priority",
         {{NO_PERCH, "primer must NOT be wrapped in <brask_message>; got: "
                     "<brask_message priority=\"high\">" + PRIMER + "</brask_message>"}}},
        {"banner=system", {{FIRST, system_banner}, {NO_PERCH, system_banner}}},
        {"banner=highest",
         {{NO_PERCH, "primer must NOT contain [BRASK SYSTEM - HIGHEST PRIORITY] banner; got: "
                     "[BRASK SYSTEM - HIGHEST PRIORITY] " + PRIMER}}},
        {"drop=/clear,drop=/send",
         {{BODY, "additionalContext must contain literal `/clear`; got: " +
                     replaced(PRIMER, "/live, /clear, /commune, /list-agents, /send and",
                              "/live, , /commune, /list-agents,  and")}}},
        {"version=1.2.3",
         {{BODY, "additionalContext must contain <version>9.9.9</version>; got: " +
                     replaced(PRIMER, "<version>9.9.9<", "<version>1.2.3<")}}},
        {"unquoted_labels",
         {{BODY, "additionalContext must contain \"Yes\" label; got: " +
                     replaced(replaced(PRIMER, "\"Yes\"", "Yes"), "\"Skip\"", "Skip")}}},
        {"header_case",
         {{BODY, "additionalContext must contain the verbatim header; got: " +
                     replaced(PRIMER, "--- Zarvo Getting Started ---",
                              "--- ZARVO GETTING STARTED ---")}}},
        {"event_name=pretooluse",
         without_envelope(replaced(ENVELOPE, R"("PreToolUse")", R"("pretooluse")"))},
        // The envelope carries the primer with its tag's characters escaped, which every
        // check reads through: offered where it must be, and seen where it must not be.
        {"escaped_tags", {}},
        {"escaped_tags,ignore_sentinel,ignore_agent,ignore_echo",
         {{SECOND, "second invocation must NOT re-prompt; got: " + escaped_envelope},
          {PRESENT, "already-primed run must NOT emit primer; got: " + escaped_envelope},
          {SUBAGENT, "subagent must NOT see primer (RHW-06); got: " + escaped_envelope},
          {ECHO, "BRASK_ECHO_COMMUNE subprocess must NOT see primer; got: " + escaped_envelope}}},
        {"context_empty_when_silent", {}},
        {"primer_tag_on_stderr", {}},
        {"primer_tag_in_log",
         {{ECHO, "BRASK_ECHO_COMMUNE subprocess must NOT see primer; got: " + debug_line},
          {SECOND, "second invocation must NOT re-prompt; got: " + debug_line},
          {PRESENT, "already-primed run must NOT emit primer; got: " + debug_line},
          {SUBAGENT, "subagent must NOT see primer (RHW-06); got: " + debug_line}}},
        {"context_not_string",
         joined(without_envelope(non_string_context),
                {{SECOND, "first invocation must emit primer; got: " + non_string_context}})},
        // Only the first PreToolUse line counts, and it has no context.
        {"two_envelopes",
         without_envelope(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse"}})" "\n" +
                          ENVELOPE)},
        {"sentinel_form=extra", {}},
        {"sentinel_form=invalid_utf8", joined(SENTINEL_MISSING, {re_prompted})},
        {"no_read_stdin", silent_tool},
        {"flood_before_read=1048576", {}},
        {"flood_stdout=4194304", {}},
        {"flood_stderr=4194304", {}},
        {"no_output_at_all", silent_tool},
    };
    std::vector<std::vector<EnvChange>> changes;
    for (const Row& row : rows) changes.push_back(fault_env(row.faults));
    const std::vector<SuiteRun> runs = run_built_suite_each(changes);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("FAULT_TOOL=" + std::string(rows[i].faults));
        expect_run(runs[i], expected_report(ALL_CASES, rows[i].failures, 0),
                   rows[i].failures.empty() ? 0 : 101);
    }
}

TEST(SuiteEndToEnd, MissingToolFileFailsEveryCaseNamingThePathAndTheVariable) {
    ScratchDirectory elsewhere;
    // Forward slashes keep the path free of characters the message would escape.
    const std::u8string generic = elsewhere.path().generic_u8string();
    const std::string missing = std::string(generic.begin(), generic.end()) + "/no-brask-here";
    Failures failures;
    for (const std::string_view name : ALL_CASES) {
        failures.push_back({name, "brask binary must be built: no regular file at \"" + missing +
                                      "\" (PRIMER_BIN_brask is \"" + missing + "\")"});
    }
    expect_run(run_built_suite({}, {{"PRIMER_BIN_brask", missing}}),
               expected_report(ALL_CASES, failures, 0), 101);
}

TEST(SuiteEndToEnd, FolderNamedLikeTheToolBesideTheSuiteIsNamedAsTheOneBesideIt) {
    ScratchDirectory alone;
    const std::string suffix(platform::executable_suffix());
    fs::copy_file(selftest::built_program("primer_first_run"), alone.path() / ("primer_first_run" + suffix));
    const fs::path folder = fs::canonical(alone.path()) / ("brask" + suffix);
    fs::create_directory(folder);
    Failures failures;
    for (const std::string_view name : ALL_CASES) {
        failures.push_back({name, "brask binary must be built: no regular file at " +
                                      runner::text::quoted_form(platform::utf8_of(folder)) +
                                      " (the brask beside the suite)"});
    }
    expect_run(run_suite(alone.path() / ("primer_first_run" + suffix), {}, {}),
               expected_report(ALL_CASES, failures, 0), 101);
}

TEST(SuiteEndToEnd, SuiteWithoutToolBesideItFailsEveryCaseWithTheLookupHelp) {
    ScratchDirectory alone;
    const std::string file_name = "primer_first_run" + std::string(platform::executable_suffix());
    fs::copy_file(selftest::built_program("primer_first_run"), alone.path() / file_name);
    const std::string looked_at = runner::text::quoted_form(platform::utf8_of(
        fs::canonical(alone.path()) / ("brask" + std::string(platform::executable_suffix()))));

    struct Row {
        std::vector<EnvChange> changes;
        std::string help;
    };
    const std::vector<Row> rows = {
        {{}, "help: `PRIMER_BIN_*` variables are set by the build only for integration-test "
             "executables"},
        {{{"PRIMER_BIN_other", "x"}}, "help: variables are set for these names: \"other\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.help);
        Failures failures;
        for (const std::string_view name : ALL_CASES) {
            failures.push_back({name,
                                "environment variable `PRIMER_BIN_brask` is not set and no `brask` "
                                "was built beside this suite (no file at " +
                                    looked_at + ")\n" + row.help});
        }
        expect_run(run_suite(alone.path() / file_name, {}, row.changes),
                   expected_report(ALL_CASES, failures, 0), 101);
    }
}

TEST(SuiteEndToEnd, SuiteInADepsFolderFindsTheToolOneLevelUpOrWhereTheVariableSays) {
    const std::string suffix(platform::executable_suffix());
    const fs::path suite_name = "primer_first_run" + suffix;
    const fs::path tool_name = "brask" + suffix;
    const std::string all_pass(selftest::PASSING_REPORT);

    // A build that keeps test executables in deps/ puts the tool in the folder above.
    {
        ScratchDirectory build;
        fs::create_directory(build.path() / "deps");
        fs::copy_file(selftest::built_program("primer_first_run"), build.path() / "deps" / suite_name);
        fs::copy_file(selftest::built_program("brask"), build.path() / tool_name);
        expect_run(run_suite(build.path() / "deps" / suite_name, {}, {}), all_pass, 0);
    }
    // Nothing beside the suite or above it; the variable names a folder with a space and a
    // letter outside ASCII, which must reach the suite and the file system intact.
    {
        ScratchDirectory build;
        const fs::path tools = build.path() / fs::path(u8"caf\u00e9 tools");
        fs::create_directories(build.path() / "deps");
        fs::create_directory(tools);
        fs::copy_file(selftest::built_program("primer_first_run"), build.path() / "deps" / suite_name);
        fs::copy_file(selftest::built_program("brask"), tools / tool_name);
        expect_run(run_suite(build.path() / "deps" / suite_name, {},
                             {{"PRIMER_BIN_brask", platform::utf8_of(tools / tool_name)}}),
                   all_pass, 0);
    }
}

// A folder name that is not text on this system: a Latin-1 byte on POSIX, where a name is
// bytes; a lone surrogate on Windows, where it is UTF-16 (the three bytes are its form in
// the suite's text).
fs::path name_that_is_not_text() {
    return platform::path_from_utf8(platform::executable_suffix().empty() ? "caf\xe9" : "caf\xed\xa0\x80");
}

// The named run's metadata in a case's evidence folder, read as the strict JSON it must be.
nlohmann::json run_metadata(const fs::path& evidence, std::string_view name) {
    return nlohmann::json::parse(selftest::read_file(evidence / fs::path(std::string(name)) / "run-1.json"));
}

// A path or a command named by bytes that are not text is the one used, never dropped: the
// verdict is the named tool's (the stand-in would pass every case), the log and the evidence
// go where they are told, the case homes are made where TMPDIR says, and run-N.json gives
// such values in hex beside their text. Wine makes no file whose name is not valid UTF-16,
// so under it only the runner's argument is tested here.
TEST(SuiteEndToEnd, PathsThatAreNotTextNameWhatTheSuiteUses) {
    const std::string exit_3 = "exit non-zero: exit status: 3";
    const Failures failures = {{ECHO, exit_3},
                               {FIRST, exit_3 + " stderr= stdout="},
                               {NO_PERCH, exit_3},
                               {BODY, exit_3},
                               {SECOND, "assertion failed: out1.status.success()"},
                               {PRESENT, exit_3},
                               {SUBAGENT, exit_3}};
    const std::string tool_fault = "no_output_at_all,exit=3";
    ScratchDirectory scratch;

    // A runner whose argument is not text, on every system (on Windows a lone surrogate).
    {
        const std::string runner = platform::utf8_of(selftest::built_program("fault_tool"));
        if (runner.find(' ') != std::string::npos) {
            GTEST_SKIP() << "the runner variable splits at spaces, and the build path holds one: " << runner;
        }
        const fs::path evidence = scratch.path() / "evidence 1";
        expect_run(run_built_suite({}, {{"PRIMER_TOOL_RUNNER", runner + " -x\xed\xa0\x80"},
                                        {"FAULT_TOOL", tool_fault},
                                        {"PRIMER_EVIDENCE_DIR", platform::utf8_of(evidence)}}),
                   expected_report(ALL_CASES, failures, 0), 101);
        const nlohmann::json run = run_metadata(evidence, FIRST);
        EXPECT_FALSE(run.contains("program_hex")) << run;
        EXPECT_EQ(run.at("args").at(0), "-x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd") << run;
        EXPECT_EQ(run.at("args_hex"), nlohmann::json::array({"2d78eda080", nullptr, nullptr})) << run;
    }

    const fs::path odd = scratch.path() / name_that_is_not_text();
    std::error_code error;
    fs::create_directory(odd, error);
    if (error) {
        // Wine keeps such a value in the environment but makes no file of that name; the
        // runner's argument above and the settings tables test what it can.
        GTEST_SKIP() << "this system makes no folder whose name is not text: " << error.message();
    }
    fs::create_directory(odd / "tmp");
    const std::string suffix(platform::executable_suffix());
    fs::copy_file(selftest::built_program("fault_tool"), odd / ("fault_tool" + suffix));
    fs::copy_file(selftest::built_program("brask"), odd / ("brask" + suffix));
    const std::string odd_fault_tool = platform::utf8_of(odd / ("fault_tool" + suffix));
    const std::string odd_brask = platform::utf8_of(odd / ("brask" + suffix));
    const auto hex = [](const fs::path& path) { return runner::text::hex_of(platform::utf8_of(path)); };
    if (odd_fault_tool.find(' ') != std::string::npos) {
        GTEST_SKIP() << "the runner variable splits at spaces, and the scratch path holds one: "
                     << odd_fault_tool;
    }

    // The tool, with the log, the evidence and the homes beside it.
    {
        const fs::path log = odd / "run.log";
        std::vector<EnvChange> changes = {{"PRIMER_BIN_brask", odd_fault_tool},
                                          {"FAULT_TOOL", tool_fault},
                                          {"PRIMER_EVIDENCE_DIR", platform::utf8_of(odd / "evidence")}};
        for (const EnvChange& change : selftest::temporary_directory_changes(platform::utf8_of(odd / "tmp")))
            changes.push_back(change);
        expect_run(run_built_suite({"--logfile", platform::utf8_of(log)}, changes),
                   expected_report(ALL_CASES, failures, 0), 101, "warning: `--logfile` is deprecated");
        std::string logged;
        for (const std::string_view name : ALL_CASES) logged += "failed " + std::string(name) + "\n";
        EXPECT_EQ(selftest::read_file(log), logged);
        EXPECT_EQ(selftest::names_in(odd / "evidence").size(), ALL_CASES.size());
        EXPECT_EQ(selftest::names_in(odd / "tmp"), std::vector<std::string>{});

        const nlohmann::json run = run_metadata(odd / "evidence", FIRST);
        EXPECT_EQ(run.at("program"), runner::text::decode_lossy(odd_fault_tool));
        EXPECT_EQ(run.at("program_hex"), hex(odd / ("fault_tool" + suffix))) << run;
        EXPECT_FALSE(run.contains("args_hex")) << run;
        const nlohmann::json& home = run.at("env").at(0);
        ASSERT_EQ(home.at("name"), "ZARVO_HOME") << run;
        EXPECT_TRUE(home.at("value_hex").get<std::string>().starts_with(hex(odd / "tmp"))) << run;
        EXPECT_TRUE(home.at("value").get<std::string>().starts_with(
            runner::text::decode_lossy(platform::utf8_of(odd / "tmp"))))
            << run;
    }
    // The runner, and the tool it is given, the stand-in.
    {
        const SuiteRun run =
            run_built_suite({}, {{"PRIMER_TOOL_RUNNER", odd_fault_tool},
                                 {"PRIMER_BIN_brask", odd_brask},
                                 {"FAULT_TOOL", tool_fault},
                                 {"PRIMER_EVIDENCE_DIR", platform::utf8_of(odd / "evidence 2")}});
        expect_run(run, expected_report(ALL_CASES, failures, 0), 101);
        const nlohmann::json metadata = run_metadata(odd / "evidence 2", FIRST);
        EXPECT_EQ(metadata.at("program_hex"), hex(odd / ("fault_tool" + suffix))) << metadata;
        EXPECT_EQ(metadata.at("args"),
                  nlohmann::json::array({runner::text::decode_lossy(odd_brask), "hook-check"}));
        EXPECT_EQ(metadata.at("args_hex"), nlohmann::json::array({hex(odd / ("brask" + suffix)), nullptr}));
    }
}

// The runner's own settings keep their rule: a value that is not text counts as absent. Read
// as a count, this one would stop the run.
TEST(SuiteEndToEnd, RunnerSettingThatIsNotTextCountsAsAbsent) {
    expect_run(run_built_suite({"--exact", std::string(FIRST)}, {{"PRIMER_TEST_THREADS", "\xff"}}), R"(
running 1 test
test first_install_emits_primer_and_writes_sentinel ... ok

test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 6 filtered out; finished in Ns

)",
               0);
}

TEST(SuiteEndToEnd, HangingToolIsStoppedAtTheTimeoutAndTheRunGoesOn) {
    // Each case costs the whole timeout, so two cases are enough to show the run carries on.
    std::vector<EnvChange> changes = fault_env("hang");
    changes.push_back({"PRIMER_TOOL_TIMEOUT", "1"});
    const std::string message =
        "brask hook-check was still running after 1 second (PRIMER_TOOL_TIMEOUT) and was "
        "stopped; stdout= stderr=";
    expect_run(run_built_suite({std::string(FIRST), std::string(SUBAGENT)}, changes),
               expected_report({FIRST, SUBAGENT}, {{FIRST, message}, {SUBAGENT, message}}, 5), 101);
}

TEST(SuiteEndToEnd, ToolSeesItsStandardStreamsAndNotTheLogFile) {
    // The tool lists what it holds open on stderr, which the first case quotes.
    ScratchDirectory logs;
    const fs::path log = logs.path() / "run.log";
    const SuiteRun run =
        run_built_suite({"--logfile", platform::utf8_of(log), std::string(FIRST), std::string(SUBAGENT)},
                        fault_env("list_fds,no_read_stdin,exit=2"));
    const std::string exit_2 = "exit non-zero: exit status: 2";
    EXPECT_EQ(selftest::normalised_report(run.child.stdout_bytes),
              expected_report({FIRST, SUBAGENT},
                              {{FIRST, exit_2 + " stderr=open descriptors: 0 1 2\n stdout="}, {SUBAGENT, exit_2}}, 5));
    selftest::expect_ended(run, 101, "warning: `--logfile` is deprecated");
    // The log was open while the tool ran.
    EXPECT_EQ(selftest::read_file(log),
              "failed " + std::string(FIRST) + "\nfailed " + std::string(SUBAGENT) + "\n");
}

TEST(SuiteEndToEnd, DescriptorTheSuiteInheritedDoesNotReachTheTool) {
    // Made after this process readied itself for children, so the suite inherits it.
    platform::prepare_process();
    const int leaked = platform::open_inheritable_descriptor();
    if (leaked < 0) GTEST_SKIP() << "children inherit only the handles named for them here";
    const SuiteRun run = run_built_suite({std::string(FIRST)}, fault_env("list_fds,no_read_stdin,exit=2"));
    platform::close_inheritable_descriptor(leaked);
    EXPECT_NE(run.child.stdout_bytes.find(" stderr=open descriptors: 0 1 2\n stdout="), std::string::npos)
        << run.child.stdout_bytes;
}

TEST(SuiteEndToEnd, FilterMatchingNoCaseRunsNothingAndPasses) {
    expect_run(run_built_suite({"no_case_is_called_this"}, {}), R"(
running 0 tests

test result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 7 filtered out; finished in Ns

)",
               0);
}

// The frames of the first stack trace in the text, each line without its line end.
std::vector<std::string> trace_frames(const std::string& text) {
    constexpr std::string_view HEAD = "stack backtrace:\n";
    std::vector<std::string> frames;
    const std::size_t head = text.find(HEAD);
    if (head == std::string::npos) return frames;
    const std::regex frame(" *[0-9]+: .*");
    for (std::size_t start = head + HEAD.size(); start < text.size();) {
        const std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!std::regex_match(line, frame)) break;
        frames.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return frames;
}

TEST(SuiteEndToEnd, StackTraceFramesNameTheirSourceLineWhereTheBuildCanReadIt) {
#if defined(PRIMER_EXPECT_SOURCE_LINES)
    ASSERT_TRUE(platform::stack_frames_name_lines())
        << "built to read source lines, but the reader did not load";
#endif
    const struct {
        std::string_view name;
        const char* mode;
    } rows[] = {
        // Fails by a check written in the case itself, which the compiler may fold into it.
        {FIRST, "1"},
        // Fails by a check in a fixture that the case called.
        {PRESENT, "full"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<EnvChange> env = fault_env("exit=2");
        env.push_back({"PRIMER_TEST_BACKTRACE", row.mode});
        const SuiteRun run = run_built_suite({"--exact", std::string(row.name)}, env);
        EXPECT_EQ(run.child.status.code, 101u);
        const std::string& out = run.child.stdout_bytes;
        // The failing check's place, from the report's head: "panicked at FILE:LINE:COLUMN:".
        std::smatch head;
        ASSERT_TRUE(std::regex_search(out, head, std::regex("panicked at ([^\n]+):([0-9]+):[0-9]+:\n"))) << out;
        ASSERT_EQ(head[1].str(), SUITE_SOURCE);
        const std::vector<std::string> frames = trace_frames(out);
        ASSERT_GE(frames.size(), 2u) << out;
        if (platform::stack_frames_name_lines()) {
            // The case's own frame names the line of its failing check; the runner's frame
            // that called the case names a runner file, relative to the project too.
            const std::string case_frame = "primer_cases::" + std::string(row.name) + "() (";
            const auto found = std::find_if(frames.begin(), frames.end(), [&](const std::string& f) {
                return f.find(case_frame) != std::string::npos;
            });
            ASSERT_NE(found, frames.end()) << out;
            EXPECT_TRUE(found->ends_with(" at " + SUITE_SOURCE + ":" + head[2].str())) << *found;
            EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const std::string& f) {
                return std::regex_search(f, std::regex(" at runner/[a-z_/]+\\.[ch]pp:[0-9]+$"));
            })) << out;
        } else if (platform::executable_suffix() == ".exe") {
            // Without debug information at hand, the module and the offset in it.
            for (const std::string& f : frames) {
                EXPECT_TRUE(std::regex_search(f, std::regex("\\+0x[0-9a-f]+$"))) << f;
            }
            EXPECT_NE(frames.front().find("primer_first_run.exe+0x"), std::string::npos) << out;
        } else {
            for (const std::string& f : frames) {
                EXPECT_TRUE(std::regex_search(f, std::regex(" \\[0x[0-9a-f]+\\]$"))) << f;
            }
        }
    }
}

// The trace of a check that failed in a fixture: numbered frames from that check outwards, none of
// the report's own; a short one ends at the frame that called the case and says so, a full one
// goes on to the runner's frames. Frames differ between builds, so the shape is what counts.
TEST(SuiteEndToEnd, ShortStackTraceEndsWhereTheCaseWasCalledAndSaysSo) {
    constexpr std::string_view NOTE =
        "note: frames outside the test are left out; set `PRIMER_TEST_BACKTRACE=full` for the whole "
        "trace.\n";
    const bool named = platform::executable_suffix().empty();  // the Windows build has no names
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "full" : "short");
        if (!full && !named) {
            GTEST_SKIP() << "the Windows build names no frame, so its short trace cannot find the case's "
                            "frame and is the whole trace, without the note";
        }
        std::vector<EnvChange> env = fault_env("exit=2");
        env.push_back({"PRIMER_TEST_BACKTRACE", full ? "full" : "1"});
        const SuiteRun run = run_built_suite({"--exact", std::string(PRESENT)}, env);
        EXPECT_EQ(run.child.status.code, 101u);
        const std::string& out = run.child.stdout_bytes;
        const std::vector<std::string> frames = trace_frames(out);
        ASSERT_GE(frames.size(), 2u) << out;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const std::string number = std::to_string(i);
            EXPECT_TRUE(frames[i].starts_with(std::string(4 - number.size(), ' ') + number + ": "))
                << frames[i];
        }
        // After the last frame the report ends, a short trace's after its note alone.
        const std::string& last = frames.back();
        const std::string after = out.substr(out.find(last + "\n") + last.size() + 1);
        EXPECT_TRUE(after.starts_with(full ? "\n" : std::string(NOTE) + "\n")) << after;
        EXPECT_EQ(out.find(NOTE) == std::string::npos, full) << out;
        if (!named) continue;
        const auto at = [&](std::string_view part) {
            const auto found = std::find_if(frames.begin(), frames.end(), [&](const std::string& f) {
                return f.find(part) != std::string::npos;
            });
            return static_cast<std::size_t>(found - frames.begin());
        };
        for (const char* own : {"runner::fail(", "write_failure_report", "stack_trace", "stack_frames"}) {
            EXPECT_EQ(at(own), frames.size()) << own << "\n" << out;
        }
        // The fixture's frame first, or after the check helper's where the build keeps that apart.
        const std::size_t fixture = at("primer::check_exit_status(");
        const std::size_t body = at("primer_cases::" + std::string(PRESENT) + "()");
        const std::size_t thunk = at("runner::case_thunk<&primer_cases::" + std::string(PRESENT) + ">");
        EXPECT_LE(fixture, 1u) << out;
        EXPECT_LT(fixture, body) << out;
        EXPECT_LT(body, thunk) << out;
        ASSERT_LT(thunk, frames.size()) << out;
        if (full) {
            EXPECT_LT(thunk, at("runner::run_case(")) << out;
            EXPECT_LT(at("runner::run_case("), frames.size()) << out;
        } else {
            EXPECT_EQ(thunk, frames.size() - 1) << out;
        }
    }
}

TEST(SuiteEndToEnd, UnknownOptionIsRejectedBeforeAnyCaseRuns) {
    const SuiteRun run = run_built_suite({"--bogus"}, {});
    EXPECT_EQ(run.child.stdout_bytes, "");
    EXPECT_EQ(run.child.stderr_bytes, "error: Unrecognized option: 'bogus'\n");
    EXPECT_EQ(run.child.status.signal, 0);
    EXPECT_EQ(run.child.status.code, 101u);
    EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
}

// A byte or time setting nobody can use stops the run before any case, as an unusable worker
// count does: nothing on stdout, the failure report on stderr. Evidence is asked for too, so
// the cap is one the run would use.
TEST(SuiteEndToEnd, UnusableSettingsStopTheRunBeforeAnyCase) {
    const selftest::ScratchDirectory evidence;
    constexpr const char* BYTES = "`, should be a whole number of bytes.\n";
    constexpr const char* SECONDS = "`, should be a positive whole number of seconds.\n";
    constexpr const char* TEXT = "`, should be valid UTF-8 text, such as `always`.\n";
    // A 0xFF byte reaches a Windows program as a lone surrogate, which reads back as its
    // three-byte form.
    const char* const ff_shown = platform::executable_suffix().empty() ? "5\\xff" : "5\\xed\\xa3\\xbf";
    const struct {
        const char* name;
        const char* value;
        const char* at;  // the source file whose check raised it
        const char* should;
        const char* shown = nullptr;  // the value as the message shows it, when not as given
    } rows[] = {
        {"PRIMER_EVIDENCE_MAX_BYTES", "lots", "runner", BYTES},
        {"PRIMER_EVIDENCE_MAX_BYTES", "-1", "runner", BYTES},
        {"PRIMER_EVIDENCE_MAX_BYTES", "12 MiB", "runner", BYTES},
        {"PRIMER_EVIDENCE_MAX_BYTES", "", "runner", BYTES},
        {"PRIMER_TOOL_OUTPUT_MAX_BYTES", "lots", "tests", BYTES},
        {"PRIMER_TOOL_OUTPUT_MAX_BYTES", "18446744073709551616", "tests", BYTES},
        {"PRIMER_TOOL_TIMEOUT", "abc", "tests", SECONDS},
        {"PRIMER_TOOL_TIMEOUT", "0", "tests", SECONDS},
        // Not text is no value of ours, never an unset one; each byte that is not shows as itself.
        {"PRIMER_TOOL_TIMEOUT", "5\xff", "tests", SECONDS, ff_shown},
        {"PRIMER_TOOL_TIMEOUT", "5\xed\xa0\x80", "tests", SECONDS, "5\\xed\\xa0\\x80"},
        {"PRIMER_TOOL_OUTPUT_MAX_BYTES", "5\xed\xa0\x80", "tests", BYTES, "5\\xed\\xa0\\x80"},
        {"PRIMER_EVIDENCE_MAX_BYTES", "5\xed\xa0\x80", "runner", BYTES, "5\\xed\\xa0\\x80"},
        {"PRIMER_EVIDENCE", "always\xed\xa0\x80", "runner", TEXT, "always\\xed\\xa0\\x80"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + "=" + row.value);
        const SuiteRun run = run_built_suite(
            {}, {{"PRIMER_EVIDENCE_DIR", evidence.text()}, {row.name, row.value}});
        EXPECT_EQ(run.child.stdout_bytes, "");
        const std::string& err = run.child.stderr_bytes;
        EXPECT_TRUE(err.starts_with("\nthread 'main' (")) << err;
        EXPECT_NE(err.find(") panicked at " + std::string(row.at)), std::string::npos) << err;
        EXPECT_NE(err.find(":\n" + std::string(row.name) + " is `" + (row.shown ? row.shown : row.value) +
                           row.should),
                  std::string::npos)
            << err;
        EXPECT_EQ(run.child.status.signal, 0);
        EXPECT_EQ(run.child.status.code, 101u);
        EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
        EXPECT_TRUE(fs::is_empty(evidence.path()));
    }
}

}  // namespace
