// Tools that misbehave beyond the contract: huge or binary output, deep JSON, a chain of
// directories too deep to remove by recursion, death by a signal, a process left holding
// the output open. The suite must judge them, end, and leave no case home behind.
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/backtrace.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"
#include "platform/testing.hpp"
#include "support/child.hpp"
#include "support/report_text.hpp"
#include "support/scratch_directory.hpp"
#include "support/suite.hpp"

namespace {

// gcc names its sanitizers by macros, clang by features.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
constexpr bool SANITIZED = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool SANITIZED = false;
#endif

struct Hostile {
    const char* faults;
    std::vector<std::string> args;  // filters, to keep the costly rows to one case
    const char* timeout;            // PRIMER_TOOL_TIMEOUT, or nullptr for none
    bool passes;
    const char* message;            // in the report when it fails
};

// Runs the suite with these arguments, faults and settings, and checks what every run must
// leave: no case home, nothing the tool started still running.
selftest::SuiteRun run_hostile(const std::vector<std::string>& args, const std::string& faults,
                               std::vector<platform::EnvChange> settings) {
    const selftest::ScratchDirectory scratch;
    const std::filesystem::path pid_file = scratch.path() / "pids";
    std::vector<platform::EnvChange> env =
        selftest::fault_env(faults + ",pid_file=" + platform::utf8_of(pid_file));
    env.insert(env.end(), settings.begin(), settings.end());
    selftest::SuiteRun run = selftest::run_built_suite(args, env);
    EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
    std::ifstream pids(pid_file);
    std::size_t recorded = 0;
    for (std::uint64_t pid = 0; pids >> pid; ++recorded) {
        EXPECT_FALSE(platform::process_running(pid)) << pid;
    }
    EXPECT_GT(recorded, 0u);
    return run;
}

TEST(HostileTools, AreJudgedAndCleanedUp) {
    // Under wine every call walks the whole path, so a deep chain is slow to build and to
    // remove: a smaller one there still goes far beyond the length of an ordinary path.
    // Elsewhere 20,000 levels are past the 15,000 that overflowed a removal by recursion,
    // and few enough that a busy disk builds and removes them well within the run limit.
    const bool windows = platform::executable_suffix() == ".exe";
    const Hostile rows[] = {
        {"flood_stdout=104857600", {"--exact", "first_install_emits_primer_and_writes_sentinel"},
         nullptr, true, ""},
        {"flood_stderr=104857600", {"--exact", "primer_body_contains_verbatim_blurb"}, nullptr,
         true, ""},
        {"nested_json=200000", {}, nullptr, true, ""},
        {"garbage", {}, nullptr, true, ""},
        {windows ? "deep_tree=500" : "deep_tree=20000",
         {"--exact", "first_install_emits_primer_and_writes_sentinel"}, nullptr, true, ""},
        {"kill_self", {"--exact", "sentinel_present_no_emit"}, nullptr, false, "exit non-zero: "},
        {"daemon", {"--exact", "subagent_invocation_skips_primer"}, "1", false,
         "brask hook-check exited, but a process it started still held its output open after 1 second "
         "(PRIMER_TOOL_TIMEOUT) and was stopped; stdout="},
    };
    for (const Hostile& row : rows) {
        SCOPED_TRACE(row.faults);
        std::vector<platform::EnvChange> settings;
        if (row.timeout) settings.push_back({"PRIMER_TOOL_TIMEOUT", row.timeout});
        // Nothing the tool started runs on: the daemon's child ends with the timeout.
        const selftest::SuiteRun run = run_hostile(row.args, row.faults, std::move(settings));

        const std::string& report = run.child.stdout_bytes;
        EXPECT_EQ(run.child.status.signal, 0);
        EXPECT_EQ(run.child.status.code, row.passes ? 0u : 101u) << report;
        EXPECT_NE(report.find(row.passes ? "\ntest result: ok." : "\ntest result: FAILED."),
                  std::string::npos)
            << report;
        if (!row.passes) {
            EXPECT_NE(report.find(row.message), std::string::npos) << report;
        }
    }
}

// However small the worker stacks asked for, every case runs to its verdict, a failing one
// with its stack trace too: a request below the platform's floor gets the floor.
TEST(HostileTools, SmallWorkerStacksRunEveryCase) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own bookkeeping lives on the stack and needs several times more.
    const char* stack_size = "131072";
#else
    const char* stack_size = "16384";
#endif
    const struct {
        const char* faults;  // nullptr: the stand-in
        unsigned status;
    } rows[] = {{nullptr, 0}, {"ignore_agent,exit=2", 101}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.faults ? row.faults : "stand-in");
        std::vector<platform::EnvChange> env;
        if (row.faults) env = selftest::fault_env(row.faults);
        env.push_back({"PRIMER_TEST_STACK_SIZE", stack_size});
        env.push_back({"PRIMER_TEST_BACKTRACE", "full"});
        const selftest::SuiteRun run = selftest::run_built_suite({}, env);
        EXPECT_EQ(run.child.status.signal, 0);
        EXPECT_EQ(run.child.status.code, row.status) << run.child.stdout_bytes;
        EXPECT_NE(run.child.stdout_bytes.find(row.status == 0 ? "\ntest result: ok. 7 passed;"
                                                              : "\ntest result: FAILED. 0 passed; 7 failed;"),
                  std::string::npos)
            << run.child.stdout_bytes;
        if (row.status != 0 && platform::stack_frames_name_lines()) {
            // Reading the debug information takes its own stack, not the worker's.
            EXPECT_NE(run.child.stdout_bytes.find(" at " + selftest::SUITE_SOURCE + ":"), std::string::npos)
                << run.child.stdout_bytes;
        }
        EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
    }
}

// The start and the end of a long report, enough to see what went wrong without a MiB of it.
std::string ends_of(const std::string& report) {
    constexpr std::size_t SHOWN = 2000;
    if (report.size() <= 2 * SHOWN) return report;
    return report.substr(0, SHOWN) + "\n[...]\n" + report.substr(report.size() - SHOWN);
}

// The report's last line that is not empty: the one that closes a report run to its end.
std::string_view last_line(std::string_view report) {
    while (report.ends_with('\n')) report.remove_suffix(1);
    return report.substr(report.rfind('\n') + 1);
}

// Runs the one case that quotes both outputs and reads the sentinel, with these faults and
// settings, and checks what every run must leave.
selftest::SuiteRun run_first_install(const std::string& faults, std::vector<platform::EnvChange> settings) {
    return run_hostile({"--exact", "first_install_emits_primer_and_writes_sentinel"}, faults, std::move(settings));
}

// Past PRIMER_TOOL_OUTPUT_MAX_BYTES a tool's stdout, its stderr or its sentinel fails the case,
// naming what went past, the cap and the setting; up to it, what the tool wrote is judged as
// usual, NUL bytes included. The stopped run's outputs are quoted as far as the first MiB of
// each: the suite keeps 2 MiB of the output that went past, so a MiB is left out.
TEST(HostileTools, OutputsPastTheirCapFailTheCase) {
    const std::string nul_mib(1048576, '\0');
    const struct {
        std::string faults;
        bool passes;
        std::vector<std::string> messages;  // each in the report
    } rows[] = {
        {"flood_stdout=4194304",
         false,
         {"brask hook-check wrote more than 2097152 bytes to its stdout (PRIMER_TOOL_OUTPUT_MAX_BYTES) and was "
          "stopped; stdout={\"hookSpecificOutput\":",
          "yyyy[... 1048576 more bytes left out] stderr=\n"}},
        {"flood_stderr=4194304",
         false,
         {"brask hook-check wrote more than 2097152 bytes to its stderr (PRIMER_TOOL_OUTPUT_MAX_BYTES) and was "
          "stopped; stdout={\"hookSpecificOutput\":",
          "\"PreToolUse\"}}\n stderr=yyyy", "yyyy[... 1048576 more bytes left out]\n"}},
        {"flood_stdout=2093056,flood_stderr=2093056", true, {}},
        {"flood_nul,flood_stderr=4194304",
         false,
         {"wrote more than 2097152 bytes to its stderr (PRIMER_TOOL_OUTPUT_MAX_BYTES)",
          " stderr=" + nul_mib + "[... 1048576 more bytes left out]\n"}},
        {"flood_nul,flood_stdout=2093056", true, {}},
        // Under the cap NUL bytes are text like any other, quoted as they came.
        {"flood_nul,flood_stdout=1000,exit=2",
         false,
         {"exit non-zero: exit status: 2 stderr= stdout={\"hookSpecificOutput\":",
          "\"PreToolUse\"}}\n" + std::string(1000, '\0') + "\n\n"}},
        // Ill-formed bytes read as U+FFFD, three bytes each: the cap holds for that text too.
        {"flood_ill_formed,flood_stdout=1000000",
         false,
         {"the stdout of brask hook-check takes more than 2097152 bytes as text, each ill-formed sequence read as "
          "U+FFFD (PRIMER_TOOL_OUTPUT_MAX_BYTES); stdout={\"hookSpecificOutput\":",
          "\xef\xbf\xbd[... ", " more bytes left out] stderr=\n"}},
        {"flood_ill_formed,flood_stdout=600000", true, {}},
        {"sentinel_bytes=2097153",
         false,
         {"the sentinel file last-seen-version.json holds more than 2097152 bytes (PRIMER_TOOL_OUTPUT_MAX_BYTES)\n"}},
        {"sentinel_bytes=2097152", true, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.faults);
        const selftest::SuiteRun run =
            run_first_install(row.faults, {{"PRIMER_TOOL_OUTPUT_MAX_BYTES", "2097152"}});
        const std::string& report = run.child.stdout_bytes;
        EXPECT_EQ(run.child.status.signal, 0);
        EXPECT_EQ(run.child.status.code, row.passes ? 0u : 101u) << ends_of(report);
        EXPECT_TRUE(last_line(report).starts_with(row.passes ? "test result: ok. 1 passed;"
                                                             : "test result: FAILED. 0 passed; 1 failed;"))
            << ends_of(report);
        for (const std::string& message : row.messages) {
            EXPECT_NE(report.find(message), std::string::npos) << ends_of(message) << "\nin\n"
                                                               << ends_of(report);
        }
    }
}

// What a tool writes past the default cap is never held: with a GiB on each output, or one
// output just under the cap and the other past it, or a sentinel of a GiB, the suite stays far
// below what it was sent and still reports its case. Nor does what it holds grow past the
// bound with a line of JSON nested millions deep, just under the cap, before the envelope.
// The peak is the most any waited-for child of this process held, so it counts only when no
// earlier one reached the bound.
TEST(HostileTools, HostileOutputKeepsTheSuiteSmall) {
    if (SANITIZED) GTEST_SKIP() << "a sanitizer's own memory makes the suite's no measure of the suite";
    constexpr std::uint64_t BOUND = 768ull * 1024 * 1024;
    const std::optional<std::uint64_t> before = platform::peak_memory_of_children();
    if (!before) GTEST_SKIP() << "this system keeps no peak memory of the processes it waited for";
    if (*before >= BOUND) {
        GTEST_SKIP() << "an earlier child of this process already held " << *before
                     << " bytes; run this test alone to measure the suite";
    }
    // The stopped output is kept to the cap, 128 MiB, of which all but a MiB is left out.
    const struct {
        const char* faults;
        std::vector<std::string> messages;  // each in the report
        bool passes = false;
    } rows[] = {
        {"nested_json=22000000", {}, true},
        {"flood_stdout=1073741824,flood_stderr=1073741824",
         {"wrote more than 134217728 bytes to its stdout (PRIMER_TOOL_OUTPUT_MAX_BYTES) and was stopped; ",
          "y[... 133169152 more bytes left out] stderr=\n"}},
        {"flood_stdout=134000000,flood_stderr=1073741824",
         {"wrote more than 134217728 bytes to its stderr (PRIMER_TOOL_OUTPUT_MAX_BYTES) and was stopped; ",
          "y[... 133169152 more bytes left out]\n"}},
        // Just under the cap on both, every byte ill-formed: three times as much as text.
        {"flood_ill_formed,flood_stdout=134000000,flood_stderr=134000000",
         {"the stdout of brask hook-check takes more than 134217728 bytes as text, each ill-formed sequence read "
          "as U+FFFD (PRIMER_TOOL_OUTPUT_MAX_BYTES); "}},
        {"sentinel_bytes=1073741824",
         {"the sentinel file last-seen-version.json holds more than 134217728 bytes "
          "(PRIMER_TOOL_OUTPUT_MAX_BYTES)\n"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.faults);
        const selftest::SuiteRun run = run_first_install(row.faults, {});
        const std::string& report = run.child.stdout_bytes;
        EXPECT_EQ(run.child.status.code, row.passes ? 0u : 101u) << ends_of(report);
        for (const std::string& message : row.messages) {
            EXPECT_NE(report.find(message), std::string::npos) << message << "\nin\n" << ends_of(report);
        }
        EXPECT_TRUE(last_line(report).starts_with(row.passes ? "test result: ok. 1 passed;"
                                                             : "test result: FAILED. 0 passed; 1 failed;"))
            << ends_of(report);
        const std::optional<std::uint64_t> peak = platform::peak_memory_of_children();
        ASSERT_TRUE(peak.has_value());
        EXPECT_LT(*peak, BOUND) << "peak resident memory, bytes";
    }
}

}  // namespace
