// A run that is interrupted, or whose tool outlives PRIMER_TOOL_TIMEOUT, ends every process
// the tool started and leaves no case home behind; an interrupt reaches the suite's parent
// as the interrupt's own outcome, with the report as far as it had been written.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/testing.hpp"
#include "support/child.hpp"
#include "support/scratch_directory.hpp"
#include "support/suite.hpp"

namespace {

// Every process id the fault tool recorded in its pid file.
std::vector<std::uint64_t> recorded_pids(const std::filesystem::path& file) {
    std::vector<std::uint64_t> pids;
    std::ifstream in(file);
    for (std::uint64_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
}

bool posix_signals() { return platform::executable_suffix().empty(); }

TEST(Interrupts, EndTheToolAndTheRunAsTheSignalAsks) {
    if (!posix_signals()) GTEST_SKIP() << "signals are sent to the suite only where the OS has them";
    struct Row {
        const char* request;  // what the tool sends the suite that runs it
        int signal;           // how the suite must end
    };
    const Row rows[] = {
        {"INT", 2},
        {"TERM", 15},
        {"HUP", 1},
        {"INT_GROUP", 2},  // to the suite's whole process group, as a terminal's Ctrl-C
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        const selftest::ScratchDirectory scratch;
        const std::filesystem::path pid_file = scratch.path() / "pids";
        const selftest::SuiteRun run = selftest::run_built_suite(
            {}, selftest::fault_env(std::string("stop_suite=") + row.request +
                                    ",pid_file=" + platform::utf8_of(pid_file)));

        EXPECT_EQ(run.child.status.signal, row.signal);
        // What the report had written stays; nothing is added after the interrupt.
        EXPECT_EQ(run.child.stdout_bytes,
                  "\nrunning 7 tests\ntest brask_echo_commune_guard_skips_emission ... ");
        EXPECT_EQ(run.child.stderr_bytes, "");
        EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
        const std::vector<std::uint64_t> pids = recorded_pids(pid_file);
        EXPECT_EQ(pids.size(), 1u);
        for (const std::uint64_t pid : pids) EXPECT_FALSE(platform::process_running(pid)) << pid;
    }
}

TEST(ToolTimeout, EndsWhatTheToolStartedOutsideItsSession) {
    if (!posix_signals()) GTEST_SKIP() << "sessions are POSIX's; a Windows job holds the whole tree";
    const selftest::ScratchDirectory scratch;
    const std::filesystem::path pid_file = scratch.path() / "pids";
    std::vector<platform::EnvChange> env =
        selftest::fault_env("setsid_daemon,pid_file=" + platform::utf8_of(pid_file));
    env.push_back({"PRIMER_TOOL_TIMEOUT", "1"});
    const selftest::SuiteRun run =
        selftest::run_built_suite({"--exact", "subagent_invocation_skips_primer"}, env);

    EXPECT_EQ(run.child.status.code, 101u);
    EXPECT_NE(run.child.stdout_bytes.find("brask hook-check was still running after 1 second "
                                          "(PRIMER_TOOL_TIMEOUT) and was stopped; stdout="),
              std::string::npos)
        << run.child.stdout_bytes;
    EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
    // The tool and the process it left in a session of its own.
    const std::vector<std::uint64_t> pids = recorded_pids(pid_file);
    EXPECT_EQ(pids.size(), 2u);
    for (const std::uint64_t pid : pids) EXPECT_FALSE(platform::process_running(pid)) << pid;
}

}  // namespace
