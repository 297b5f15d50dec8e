// Tools that misbehave beyond the contract: huge or binary output, deep JSON, a chain of
// directories too deep to remove by recursion, death by a signal, a process left holding
// the output open. The suite must judge them, end, and leave no case home behind.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/testing.hpp"
#include "support/child.hpp"
#include "support/report_text.hpp"
#include "support/scratch_directory.hpp"
#include "support/suite.hpp"

namespace {

struct Hostile {
    const char* faults;
    std::vector<std::string> args;  // filters, to keep the costly rows to one case
    const char* timeout;            // PRIMER_TOOL_TIMEOUT, or nullptr for none
    bool passes;
    const char* message;            // in the report when it fails
};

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
         "brask hook-check was still running after 1 second (PRIMER_TOOL_TIMEOUT) and was "
         "stopped; stdout="},
    };
    for (const Hostile& row : rows) {
        SCOPED_TRACE(row.faults);
        const selftest::ScratchDirectory scratch;
        const std::filesystem::path pid_file = scratch.path() / "pids";
        std::vector<platform::EnvChange> env = selftest::fault_env(
            std::string(row.faults) + ",pid_file=" + platform::utf8_of(pid_file));
        if (row.timeout) env.push_back({"PRIMER_TOOL_TIMEOUT", row.timeout});
        const selftest::SuiteRun run = selftest::run_built_suite(row.args, env);

        const std::string& report = run.child.stdout_bytes;
        EXPECT_EQ(run.child.status.signal, 0);
        EXPECT_EQ(run.child.status.code, row.passes ? 0u : 101u) << report;
        EXPECT_NE(report.find(row.passes ? "\ntest result: ok." : "\ntest result: FAILED."),
                  std::string::npos)
            << report;
        if (!row.passes) {
            EXPECT_NE(report.find(row.message), std::string::npos) << report;
        }
        EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
        // Nothing the tool started runs on: the daemon's child ends with the timeout.
        std::ifstream pids(pid_file);
        std::size_t recorded = 0;
        for (std::uint64_t pid = 0; pids >> pid; ++recorded) {
            EXPECT_FALSE(platform::process_running(pid)) << pid;
        }
        EXPECT_GT(recorded, 0u);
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

}  // namespace
