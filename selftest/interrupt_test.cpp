// A run that is interrupted, or whose tool outlives PRIMER_TOOL_TIMEOUT, ends every process
// the tool started and leaves no case home behind; an interrupt reaches the suite's parent
// as the interrupt's own outcome, with the report as far as it had been written.
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/path.hpp"
#include "platform/process.hpp"
#include "platform/testing.hpp"
#include "support/child.hpp"
#include "support/scratch_directory.hpp"
#include "support/suite.hpp"

namespace {

bool posix_signals() { return platform::executable_suffix().empty(); }

TEST(Interrupts, EndTheToolAndTheRunAsTheSignalAsks) {
    struct Row {
        const char* faults;  // what the tool sends the suite that runs it, and how it hides
        int signal;          // how the suite must end: by this signal, or
        std::uint32_t code;  // with this exit code
    };
    const std::vector<Row> posix_rows = {
        {"stop_suite=INT", 2, 0},
        {"stop_suite=TERM", 15, 0},
        {"stop_suite=HUP", 1, 0},
        {"stop_suite=INT_GROUP", 2, 0},  // to the suite's whole process group, as a terminal's Ctrl-C
        // Out of the group it was started in: a kill of that group alone misses it.
        {"leave_group,stop_suite=TERM", 15, 0},
        // Each of these stops a run as SIGTERM does, and ends it as itself.
        {"stop_suite=USR1", 10, 0},
        {"stop_suite=USR2", 12, 0},
        {"stop_suite=ALRM", 14, 0},
        {"stop_suite=VTALRM", 26, 0},
        {"stop_suite=IO", 29, 0},
        {"stop_suite=PWR", 30, 0},
        {"stop_suite=XCPU", 24, 0},
    };
    // A Ctrl+C to the suite alone: one to the whole console would end this test's process too.
    const std::vector<Row> windows_rows = {
        {"stop_suite=INT", 0, 0xC000013A},
    };
    for (const Row& row : posix_signals() ? posix_rows : windows_rows) {
        SCOPED_TRACE(row.faults);
        const selftest::ScratchDirectory scratch;
        const std::filesystem::path pid_file = scratch.path() / "pids";
        const std::vector<platform::EnvChange> env =
            selftest::fault_env(std::string(row.faults) + ",pid_file=" + platform::utf8_of(pid_file));
        // On POSIX through the launcher, which turns core dumps off: SIGXCPU's default makes one.
        const selftest::SuiteRun run =
            posix_signals() ? selftest::run_suite(selftest::built_program("limited"),
                                                  {"--", platform::utf8_of(selftest::built_program("primer_first_run"))},
                                                  env)
                            : selftest::run_built_suite({}, env);

        EXPECT_EQ(run.child.status.signal, row.signal);
        EXPECT_EQ(run.child.status.code, row.code);
        // What the report had written stays; nothing is added after the interrupt.
        EXPECT_EQ(run.child.stdout_bytes,
                  "\nrunning 7 tests\ntest brask_echo_commune_guard_skips_emission ... ");
        EXPECT_EQ(run.child.stderr_bytes, "");
        EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
        const std::vector<std::uint64_t> pids = selftest::recorded_pids(pid_file);
        EXPECT_EQ(pids.size(), 1u);
        for (const std::uint64_t pid : pids) EXPECT_FALSE(platform::process_running(pid)) << pid;
    }
}

TEST(ToolTimeout, EndsWhatTheToolStartedOutsideItsGroup) {
    if (!posix_signals()) GTEST_SKIP() << "sessions and groups are POSIX's; a Windows job holds the whole tree";
    constexpr std::string_view STILL_RUNNING =
        "brask hook-check was still running after 1 second (PRIMER_TOOL_TIMEOUT) and was stopped; stdout=";
    const struct {
        const char* faults;
        std::size_t processes;     // the tool and what it leaves, each in the pid file once started
        std::string_view message;  // how the case fails once all of them were started
    } rows[] = {
        // A process it left in a session of its own, holding the output after the tool exited.
        {"setsid_daemon", 2,
         "brask hook-check exited, but a process it started still held its output open after 1 second "
         "(PRIMER_TOOL_TIMEOUT) and was stopped; stdout="},
        // The tool itself, moved into the suite's own group.
        {"leave_group,hang", 1, STILL_RUNNING},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.faults);
        const selftest::ScratchDirectory scratch;
        const std::filesystem::path pid_file = scratch.path() / "pids";
        std::vector<platform::EnvChange> env =
            selftest::fault_env(std::string(row.faults) + ",pid_file=" + platform::utf8_of(pid_file));
        env.push_back({"PRIMER_TOOL_TIMEOUT", "1"});
        const selftest::SuiteRun run =
            selftest::run_built_suite({"--exact", "subagent_invocation_skips_primer"}, env);

        EXPECT_EQ(run.child.status.code, 101u);
        EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
        const std::vector<std::uint64_t> pids = selftest::recorded_pids(pid_file);
        for (const std::uint64_t pid : pids) EXPECT_FALSE(platform::process_running(pid)) << pid;
        // The pid file, not the length of the limit, says how far the tool got before the
        // timeout: one that had not yet started all it leaves was still running then.
        EXPECT_LE(pids.size(), row.processes);
        const std::string_view message = pids.size() == row.processes ? row.message : STILL_RUNNING;
        EXPECT_NE(run.child.stdout_bytes.find(message), std::string::npos) << run.child.stdout_bytes;
    }
}

// With a bound on tool runs, a tool that ends in time takes what it left running with it, even
// what left its session and let go of the output; without one that outlives the suite, and the
// test ends it.
TEST(ToolTimeout, EndsWhatATimelyToolLeftRunning) {
    if (!posix_signals()) GTEST_SKIP() << "sessions are POSIX's; a Windows job ends the whole tree with the tool";
    for (const char* timeout : {"600", ""}) {
        const bool bounded = *timeout != '\0';
        SCOPED_TRACE(bounded ? "PRIMER_TOOL_TIMEOUT=600" : "PRIMER_TOOL_TIMEOUT empty");
        const selftest::ScratchDirectory scratch;
        const std::filesystem::path pid_file = scratch.path() / "pids";
        std::vector<platform::EnvChange> env =
            selftest::fault_env("quiet_setsid_daemon,pid_file=" + platform::utf8_of(pid_file));
        env.push_back({"PRIMER_TOOL_TIMEOUT", timeout});
        const selftest::SuiteRun run =
            selftest::run_built_suite({"--exact", "subagent_invocation_skips_primer"}, env);

        EXPECT_EQ(run.child.status.code, 0u) << run.child.stdout_bytes;
        const std::vector<std::uint64_t> pids = selftest::recorded_pids(pid_file);
        ASSERT_EQ(pids.size(), 2u);
        EXPECT_FALSE(platform::process_running(pids[0])) << "the tool, " << pids[0];
        if (bounded) {
            EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
            EXPECT_FALSE(platform::process_running(pids[1])) << "what it left, " << pids[1];
        } else {
            // It lives a minute at most, writing into the home now and then, so whether the
            // home could be removed is no measure here.
            EXPECT_TRUE(platform::process_running(pids[1])) << "what it left, " << pids[1];
            EXPECT_EQ(platform::end_process(pids[1]), std::error_code());
        }
    }
}

// An early stop ends the tool that runs at that moment, as an interrupt would, and the case
// it belongs to removes its home; no tool timeout is set, so nothing else would end it. The
// first case fails; the other takes the lock, and its tool hangs until the stop (or, when the
// stop came first, never starts).
TEST(EarlyStop, FailFastEndsTheRunningToolAndLeavesNoHome) {
    const selftest::ScratchDirectory scratch;
    const std::filesystem::path pid_file = scratch.path() / "pids";
    std::vector<platform::EnvChange> env =
        selftest::fault_env("exit=2,hang_from_run=2,pid_file=" + platform::utf8_of(pid_file));
    env.push_back({"PRIMER_TEST_UNSTABLE", "1"});
    const selftest::SuiteRun run =
        selftest::run_built_suite({"-Z", "unstable-options", "--fail-fast", "--test-threads", "2"}, env);

    EXPECT_EQ(run.child.status.signal, 0);
    EXPECT_EQ(run.child.status.code, 101u) << run.child.stdout_bytes;
    EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
    const std::vector<std::uint64_t> pids = selftest::recorded_pids(pid_file);
    EXPECT_FALSE(pids.empty());
    for (const std::uint64_t pid : pids) EXPECT_FALSE(platform::process_running(pid)) << pid;
}

// A runner failure while a case's tool hangs, a log file that takes no more once the other case
// completes, stops the run as an early stop does: the hanging tool is ended and its case
// removes its home; no tool timeout is set, so nothing else would end it.
TEST(EarlyStop, ARunnerFailureEndsTheRunningToolAndLeavesNoHome) {
    if (!posix_signals()) GTEST_SKIP() << "a file that refuses every write (/dev/full) is POSIX's";
    const selftest::ScratchDirectory scratch;
    const std::filesystem::path pid_file = scratch.path() / "pids";
    std::vector<platform::EnvChange> env =
        selftest::fault_env("hang_from_run=2,pid_file=" + platform::utf8_of(pid_file));
    env.push_back({"PRIMER_TEST_THREADS", "2"});
    const selftest::SuiteRun run = selftest::run_built_suite({"--logfile", "/dev/full"}, env);

    selftest::expect_ended(run, 101,
                           "warning: `--logfile` is deprecated"
                           "error: io error when listing tests: No space left on device (os error 28)\n");
    const std::vector<std::uint64_t> pids = selftest::recorded_pids(pid_file);
    EXPECT_FALSE(pids.empty());
    for (const std::uint64_t pid : pids) EXPECT_FALSE(platform::process_running(pid)) << pid;
}

}  // namespace
