// A run's stop as a case of the suite meets it: in the middle of a tool run, while the case
// waits for ENV_LOCK, and while a failing case's home is copied into its evidence. The stop
// comes from another thread at a moment the test knows, never after a sleep.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"
#include "platform/testing.hpp"
#include "runner/check.hpp"
#include "runner/run_case.hpp"
#include "runner/run_context.hpp"
#include "runner/stop.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_directory.hpp"
#include "tests/primer_first_run/hook_check.hpp"
#include "tests/primer_first_run/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using selftest::names_in;
using selftest::read_file;

// What a case of the suite holds, in a temporary directory and an evidence directory of the
// test's own, with the fault tool as brask.
class StoppedCase : public ::testing::Test {
protected:
    StoppedCase() {
        for (const platform::EnvChange& change : selftest::temporary_directory_changes(homes_.text())) {
            env_.set(change.name, change.value);
        }
        for (const char* name : {"ZARVO_HOME", "CLAUDE_PLUGIN_ROOT", "ZARVO_OVERRIDE_PKG_VERSION"}) env_.keep(name);
        env_.set("PRIMER_BIN_brask", platform::utf8_of(selftest::built_program("fault_tool")));
        env_.set("PRIMER_TOOL_TIMEOUT", std::nullopt);
        env_.set("PRIMER_TOOL_RUNNER", std::nullopt);
        primer::take_tool_settings();
        evidence_.directory = evidence_dir_.path();
        // An earlier run's evidence of the case, which a stopped case must leave as it is.
        fs::create_directory(evidence_dir_.path() / "stopped");
        selftest::write_file(evidence_dir_.path() / "stopped" / "failure.txt", "an earlier failure\n");
    }

    runner::CaseRun run(runner::CaseBody body, runner::RunContext& context) {
        runner::CaseDescriptor descriptor;
        descriptor.name = "stopped";
        descriptor.body = body;
        return runner::run_case(context, descriptor, false, std::nullopt, &evidence_);
    }

    selftest::ScratchDirectory homes_;
    selftest::ScratchDirectory evidence_dir_;
    selftest::ScopedEnv env_;
    runner::EvidenceSettings evidence_;
};

TEST_F(StoppedCase, AStopDuringAToolRunEndsTheToolAndTheCaseAsInterrupted) {
    const std::error_code fifo = platform::make_fifo(homes_.path() / "ready");
    if (fifo == std::errc::not_supported) GTEST_SKIP() << "no named pipes to learn when the tool runs";
    ASSERT_FALSE(fifo);
    // The tool writes its process id into the pipe, then hangs: once the id is read, it runs.
    env_.set("FAULT_TOOL", "hang,pid_file=" + platform::utf8_of(homes_.path() / "ready"));
    const bool poisoned_before = primer::ENV_LOCK.poisoned();
    runner::RunContext context;
    std::uint64_t tool = 0;
    std::thread interrupt([&] {
        std::ifstream(homes_.path() / "ready") >> tool;
        context.stop.request(runner::RunStop::Reason::interrupt);
    });
    const runner::CaseRun result = run(
        []() -> runner::BodyResult {
            primer::CaseFrame frame;
            (void)primer::run_hook_check(frame.tmp.path(), "{}");
            runner::fail("the tool run must not return");
        },
        context);
    interrupt.join();

    EXPECT_NE(tool, 0u);
    EXPECT_FALSE(platform::process_running(tool));
    // Ended as interrupted, not failed: no evidence written, none replaced; the home removed,
    // the environment as it was.
    EXPECT_EQ(names_in(evidence_dir_.path()), std::vector<std::string>{"stopped"});
    EXPECT_EQ(read_file(evidence_dir_.path() / "stopped" / "failure.txt"), "an earlier failure\n");
    EXPECT_EQ(homes_.entries(), std::vector<std::string>{"ready"});
    EXPECT_EQ(platform::get_env("ZARVO_OVERRIDE_PKG_VERSION"), std::nullopt);
    EXPECT_EQ(primer::ENV_LOCK.poisoned(), poisoned_before);
}

TEST_F(StoppedCase, ACaseWaitingForTheLockLeavesWithoutTakingIt) {
    runner::RunContext context;
    std::optional<runner::CaseRun> result;
    std::thread waiting;
    {
        // Held here, as by a case before it in the run.
        const primer::EnvLock::Token held = primer::ENV_LOCK.acquire();
        waiting = std::thread([&] {
            result = run(
                []() -> runner::BodyResult {
                    primer::CaseFrame frame;
                    runner::fail("the case must never get the lock");
                },
                context);
        });
        // Whether the case waits already or not yet, it must never take the lock.
        context.stop.request(runner::RunStop::Reason::interrupt);
        waiting.join();
    }
    ASSERT_TRUE(result);
    // Ended as interrupted, not failed: no evidence written, none replaced.
    EXPECT_EQ(homes_.entries(), std::vector<std::string>{});
    EXPECT_EQ(names_in(evidence_dir_.path()), std::vector<std::string>{"stopped"});
    EXPECT_EQ(read_file(evidence_dir_.path() / "stopped" / "failure.txt"), "an earlier failure\n");
}

TEST_F(StoppedCase, ACopyOfAFailingCasesHomeIsAbandonedAndSaysSo) {
    // Too large to be moved, so the home is copied; the stop comes before the copy starts.
    evidence_.max_bytes = 4;
    static runner::RunStop* stop = nullptr;
    runner::RunContext context;
    stop = &context.stop;
    const runner::CaseRun result = run(
        []() -> runner::BodyResult {
            primer::CaseFrame frame;
            selftest::write_file(frame.tmp.path() / "big", "more than four bytes");
            selftest::write_file(frame.tmp.path() / "small", "tiny");
            stop->request(runner::RunStop::Reason::interrupt);
            runner::fail("a real failure, before the stop");
        },
        context);

    // The case failed before the stop: it is no interrupted case, and its evidence says what
    // is missing from it.
    EXPECT_EQ(result.outcome.kind, runner::CaseOutcome::Kind::failed);
    const fs::path folder = evidence_dir_.path() / "stopped";
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"failure.txt", "home", "home.incomplete"}));
    EXPECT_NE(read_file(folder / "failure.txt").find("a real failure, before the stop"), std::string::npos);
    EXPECT_EQ(read_file(folder / "home.incomplete"),
              "The run was stopped while the case home was being copied: home/ holds only part of it.\n");
    EXPECT_EQ(homes_.entries(), std::vector<std::string>{});
}

}  // namespace
