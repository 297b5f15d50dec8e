// The suite under a CI job's limits and signals, run as a child through a launcher that sets
// them before it starts the suite: a file-size limit and no room for a thread give errors or
// a slower run, never a death; the signals meant for debugging keep their default; a report
// nobody reads does not hold an interrupted run past its settling.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/path.hpp"
#include "platform/process.hpp"
#include "platform/testing.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_directory.hpp"
#include "support/suite.hpp"

namespace {

namespace fs = std::filesystem;

bool posix() { return platform::executable_suffix().empty(); }

// A suite through the launcher, with the launcher's own arguments first.
selftest::SuiteRun run_limited(std::vector<std::string> limits, const std::vector<std::string>& args,
                               const std::vector<platform::EnvChange>& env,
                               std::string_view suite = "primer_first_run") {
    limits.push_back("--");
    limits.push_back(platform::utf8_of(selftest::built_program(suite)));
    limits.insert(limits.end(), args.begin(), args.end());
    return selftest::run_suite(selftest::built_program("limited"), limits, env);
}

// Seen while a tool hangs: what the suite blocks and ignores, and what the tool gets.
TEST(Signals, DebuggingSignalsKeepTheirDefaultAndTheToolGetsEveryDefault) {
    if (!posix()) GTEST_SKIP() << "signal masks are POSIX's";
    const selftest::ScratchDirectory scratch;
    const fs::path gate = scratch.path() / "ready";
    ASSERT_FALSE(platform::make_fifo(gate));
    selftest::SuiteRun run;
    std::thread suite([&] {
        run = selftest::run_built_suite({"--exact", "subagent_invocation_skips_primer"},
                                        selftest::fault_env("hang,pid_file=" + platform::utf8_of(gate)));
    });
    std::uint64_t tool = 0;
    std::ifstream(gate) >> tool;
    const std::uint64_t parent = platform::parent_process_id(tool);
    platform::SignalSets of_suite, of_tool;
    const std::error_code suite_read = platform::signal_sets(parent, of_suite);
    const std::error_code tool_read = platform::signal_sets(tool, of_tool);
    EXPECT_FALSE(platform::send_terminate(parent));
    suite.join();

    const auto bit = [](int signal) { return std::uint64_t{1} << (signal - 1); };
    ASSERT_FALSE(suite_read);
    ASSERT_FALSE(tool_read);
    for (const int watched : {1, 2, 10, 12, 14, 15, 24, 26, 29, 30})
        EXPECT_TRUE(of_suite.blocked & bit(watched)) << watched;
    for (const int debugging : {3, 5, 6, 11, 27}) {
        EXPECT_FALSE(of_suite.blocked & bit(debugging)) << debugging;
        EXPECT_FALSE(of_suite.ignored & bit(debugging)) << debugging;
    }
    // SIGPIPE and SIGXFSZ: a write that fails gives its error in the suite, and the tool's own
    // writes meet the defaults.
    EXPECT_EQ(of_suite.ignored & (bit(13) | bit(25)), bit(13) | bit(25));
    EXPECT_EQ(of_tool.blocked, 0u);
    EXPECT_EQ(of_tool.ignored & (bit(13) | bit(25)), 0u);
    EXPECT_EQ(run.child.status.signal, 15);
    EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
}

// The one failing case's evidence holds an output past the limit; a report to a file grows
// past it.
TEST(Limits, AFileSizeLimitGivesTheWriteErrors) {
    if (!posix()) GTEST_SKIP() << "file-size limits are POSIX's";
    const std::vector<std::string> one_case = {"--exact", "first_install_emits_primer_and_writes_sentinel"};
    {
        SCOPED_TRACE("evidence");
        const selftest::ScratchDirectory scratch;
        const fs::path evidence = scratch.path() / "evidence";
        const selftest::SuiteRun run =
            run_limited({"--file-size", "65536"}, one_case,
                        selftest::with(selftest::fault_env("flood_stdout=200000,exit=2"),
                                       {{"PRIMER_EVIDENCE_DIR", platform::utf8_of(evidence)}}));
        const std::string folder =
            platform::utf8_of(evidence / "first_install_emits_primer_and_writes_sentinel");
        EXPECT_EQ(run.child.stderr_bytes,
                  "warning: the evidence in \"" + folder +
                      "\" is incomplete: writing run-1.stdout: File too large (os error 27)\n");
        EXPECT_EQ(run.child.status.signal, 0);
        EXPECT_EQ(run.child.status.code, 101u);
        EXPECT_NE(run.child.stdout_bytes.find("\ntest result: FAILED. 0 passed; 1 failed;"),
                  std::string::npos)
            << run.child.stdout_bytes;
        EXPECT_EQ(selftest::names_in(evidence),
                  std::vector<std::string>{"first_install_emits_primer_and_writes_sentinel"});
        EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("report");
        const selftest::ScratchDirectory scratch;
        const fs::path report = scratch.path() / "report.txt";
        const selftest::SuiteRun run =
            run_limited({"--file-size", "4096", "--stdout", platform::utf8_of(report)}, one_case,
                        selftest::fault_env("flood_stdout=200000,exit=2"));
        EXPECT_EQ(run.child.stderr_bytes,
                  "error: io error when listing tests: File too large (os error 27)\n");
        EXPECT_EQ(run.child.status.signal, 0);
        EXPECT_EQ(run.child.status.code, 101u);
        EXPECT_EQ(fs::file_size(report), 4096u);
        EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
    }
}

// A temporary directory for a suite run as nobody, who must reach it: the tests' own may lie
// in a folder closed to others (scripts/run-tests.sh makes a private one), so it is made in
// /tmp, and removed with what is left in it.
class NobodysTemporaryDirectory {
public:
    NobodysTemporaryDirectory() {
        for (unsigned attempt = 0; path_.empty(); ++attempt) {
            fs::path candidate =
                fs::path("/tmp") / ("primer-nobody-" + std::to_string(platform::current_process_id()) + "-" +
                                    std::to_string(attempt));
            if (fs::create_directory(candidate)) path_ = std::move(candidate);
        }
    }
    ~NobodysTemporaryDirectory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    NobodysTemporaryDirectory(const NobodysTemporaryDirectory&) = delete;
    NobodysTemporaryDirectory& operator=(const NobodysTemporaryDirectory&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// As root no process limit binds, so the launcher becomes nobody first. At one process the
// suite can start nothing: no watch, no worker and no tool.
TEST(Limits, ASuiteStartedWithoutItsStandardStreamsKeepsEachInItsPlace) {
    if (!posix()) GTEST_SKIP() << "the launcher that starts a program with descriptors closed is POSIX's";
    const selftest::ScratchDirectory scratch;
    // No standard input or error: the tool still gets its three pipes, which the report quotes.
    const fs::path report = scratch.path() / "report";
    const selftest::SuiteRun without_in_and_err =
        run_limited({"--close", "0", "--close", "2", "--stdout", platform::utf8_of(report)},
                    {"first_install_emits_primer_and_writes_sentinel"},
                    selftest::fault_env("list_fds,no_read_stdin,exit=2"));
    EXPECT_EQ(without_in_and_err.child.status.code, 101U);
    EXPECT_NE(selftest::read_file(report).find(" stderr=open descriptors: 0 1 2\n stdout="),
              std::string::npos)
        << selftest::read_file(report);
    // No standard output: the log file does not take its place, and the report that cannot be
    // written fails the run.
    const fs::path log = scratch.path() / "run.log";
    const selftest::SuiteRun without_out =
        run_limited({"--close", "1"}, {"--logfile", platform::utf8_of(log), "first_install"}, {});
    EXPECT_EQ(without_out.child.status.code, 101U);
    EXPECT_EQ(selftest::read_file(log), "");
    EXPECT_EQ(without_out.child.stderr_bytes,
              "warning: `--logfile` is deprecated"
              "error: io error when listing tests: Bad file descriptor (os error 9)\n");
}

TEST(Limits, NoRoomForAThreadLeavesTheRunGoing) {
    if (!posix()) GTEST_SKIP() << "process limits are POSIX's";
    const std::vector<std::string> limits = {"--as-nobody", "--processes", "1"};
    const NobodysTemporaryDirectory tmp;
    std::vector<platform::EnvChange> base =
        selftest::temporary_directory_changes(platform::utf8_of(tmp.path()));
    // A build with the leak checker checks at exit on a thread of its own, which this limit
    // refuses.
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    base.push_back({"ASAN_OPTIONS",
                    (asan_options != nullptr ? std::string(asan_options) + ":" : "") + "detect_leaks=0"});
    const selftest::SuiteRun listing = run_limited(limits, {"--list"}, base);
    // The launcher's own refusals: no user nobody, or a suite nobody may not run.
    if (listing.child.status.code == 127 && listing.child.stderr_bytes.starts_with("limited: "))
        GTEST_SKIP() << "cannot run the suite as the user nobody: " << listing.child.stderr_bytes;
    EXPECT_EQ(listing.child.status.signal, 0);
    EXPECT_EQ(listing.child.status.code, 0u) << listing.child.stderr_bytes;
    EXPECT_EQ(listing.child.stderr_bytes, "");
    EXPECT_TRUE(listing.child.stdout_bytes.starts_with("brask_echo_commune_guard_skips_emission: test\n"))
        << listing.child.stdout_bytes;

    // A trace names its frames on a thread of its own: with none to be had, it gives them by
    // their addresses.
    for (const bool trace : {false, true}) {
        SCOPED_TRACE(trace ? "with a stack trace" : "without a stack trace");
        std::vector<platform::EnvChange> env = base;
        if (trace) env.push_back({"PRIMER_TEST_BACKTRACE", "1"});
        const selftest::SuiteRun run =
            run_limited(limits, {"--exact", "subagent_invocation_skips_primer"}, env);
        EXPECT_EQ(run.child.status.signal, 0);
        EXPECT_EQ(run.child.status.code, 101u);
        EXPECT_EQ(run.child.stderr_bytes,
                  "warning: cannot watch for interrupts (Resource temporarily unavailable (os error 11)): an "
                  "interrupt ends the suite at once, and what its case made stays\n");
        const std::string& out = run.child.stdout_bytes;
        EXPECT_TRUE(
            std::regex_search(out, std::regex("brask hook-check subprocess failed to spawn: \"[^\"]+\": "
                                              "Resource temporarily unavailable \\(os error 11\\)")))
            << out;
        EXPECT_EQ(std::regex_search(out, std::regex("\nstack backtrace:\n   0: \\[0x[0-9a-f]+\\]\n")), trace)
            << out;
        EXPECT_EQ(selftest::names_in(tmp.path()), std::vector<std::string>{});
    }
}

// The report goes to a pipe no one reads when the second case's tool stops the run: the
// process ends once that case has tidied up, its tools ended and its home removed. (The
// events here fit the pipe; a main thread blocked on a report that does not is the stuck
// suite's test below.)
TEST(Interrupts, AReportNobodyReadsEndsTheRunOnceItsCasesSettle) {
    if (!posix()) GTEST_SKIP() << "the launcher that holds the unread pipe is POSIX's";
    const selftest::ScratchDirectory scratch;
    const std::string faults = "flood_stdout=2000000,exit=2,stop_suite=TERM,stop_from_run=2,pid_file=" +
                               platform::utf8_of(scratch.path() / "pids");
    const auto start = std::chrono::steady_clock::now();
    const selftest::SuiteRun run =
        run_limited({"--stdout-unread"}, {"-Z", "unstable-options", "--format", "json"},
                    selftest::with(selftest::fault_env(faults),
                                   {selftest::UNSTABLE_OPTIONS, {"PRIMER_TEST_THREADS", "2"}}));
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(run.child.status.signal, 15);
    EXPECT_EQ(run.child.stderr_bytes, "");
    EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
    // The settling bound is the most an interrupted run may take.
    EXPECT_LT(took, std::chrono::seconds(5));
    for (const std::uint64_t pid : selftest::recorded_pids(scratch.path() / "pids"))
        EXPECT_FALSE(platform::process_running(pid));
}

// The stuck suite's main thread blocked writing its first case's failure into a report pipe
// the test stops reading, beside a case that settles at the stop or one that never ends:
// SIGTERM stops the run, and only the interrupt watch can end the process.
struct BlockedRun {
    selftest::SuiteRun run;
    std::chrono::steady_clock::duration after_the_stop;
};

BlockedRun interrupt_a_blocked_run(const std::string& beside, const std::vector<std::string>& limits = {}) {
    const selftest::ScratchDirectory scratch;
    const fs::path report = scratch.path() / "report";
    const fs::path gate = scratch.path() / "running";
    EXPECT_FALSE(platform::make_fifo(report));
    EXPECT_FALSE(platform::make_fifo(gate));
    std::vector<std::string> launcher = limits;
    launcher.insert(launcher.end(), {"--stdout", platform::utf8_of(report)});
    BlockedRun blocked;
    std::thread suite([&] {
        blocked.run =
            run_limited(launcher, {"-Z", "unstable-options", "--format", "json", "--exact", "floods", beside},
                        {selftest::UNSTABLE_OPTIONS,
                         {"PRIMER_TEST_THREADS", "2"},
                         {"STUCK_GATE", platform::utf8_of(gate)}},
                        "stuck_suite");
    });
    // Open until the suite has ended, and read no further than the start of the failure.
    std::ifstream reader(report, std::ios::binary);
    std::string read;
    const std::string failure = "\"name\": \"floods\", \"event\": \"failed\"";
    for (char c = 0; read.find(failure) == std::string::npos && reader.get(c);) read += c;
    std::uint64_t pid = 0;
    std::ifstream(gate) >> pid;
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::send_terminate(pid));
    suite.join();
    blocked.after_the_stop = std::chrono::steady_clock::now() - stopped;
    EXPECT_NE(read.find(failure), std::string::npos) << read;
    return blocked;
}

TEST(Interrupts, AMainThreadBlockedOnTheReportEndsOnceTheCasesSettle) {
    if (!posix()) GTEST_SKIP() << "the launcher and the stuck suite are POSIX's";
    const BlockedRun blocked = interrupt_a_blocked_run("settles");
    EXPECT_EQ(blocked.run.child.status.signal, 15);
    EXPECT_EQ(blocked.run.child.stderr_bytes, "");
    // The settling bound is the most an interrupted run may take.
    EXPECT_LT(blocked.after_the_stop, std::chrono::seconds(5));
}

TEST(Interrupts, TheWatchNamesACaseLeftRunningWhereStandardErrorTakesTheLine) {
    if (!posix()) GTEST_SKIP() << "the launcher and the stuck suite are POSIX's";
    const BlockedRun blocked = interrupt_a_blocked_run("stuck");
    EXPECT_EQ(blocked.run.child.status.signal, 15);
    EXPECT_EQ(
        blocked.run.child.stderr_bytes,
        "warning: cases still running 5 seconds after the run stopped end with the process, and what they "
        "had not yet removed stays: stuck\n");
}

// Were the watch to wait on the full pipe, nothing would end the process.
TEST(Interrupts, AFullStandardErrorNobodyReadsDoesNotHoldTheEnd) {
    if (!posix()) GTEST_SKIP() << "the launcher and the stuck suite are POSIX's";
    EXPECT_EQ(interrupt_a_blocked_run("stuck", {"--stderr-full"}).run.child.status.signal, 15);
}

}  // namespace

namespace {

// A runner failure, a log file that takes no more, ends a run whose other cases never end:
// past their chance to tidy up, the process ends all the same and names them, in their order.
TEST(EarlyStop, ARunnerFailureNamesTheCasesLeftRunningAfterTheirChance) {
    if (!posix()) GTEST_SKIP() << "the stuck suite and /dev/full are POSIX's";
    const selftest::SuiteRun run =
        selftest::run_suite(selftest::built_program("stuck_suite"),
                            {"--logfile", "/dev/full", "--exact", "floods", "stuck", "stuck_too"},
                            {{"PRIMER_TEST_THREADS", "3"}});
    EXPECT_EQ(run.child.status.signal, 0);
    EXPECT_EQ(run.child.status.code, 101u);
    EXPECT_EQ(run.child.stdout_bytes, "\nrunning 3 tests\n");
    EXPECT_EQ(
        run.child.stderr_bytes,
        "warning: `--logfile` is deprecated"
        "warning: cases still running 5 seconds after the run stopped end with the process, and what they "
        "had not yet removed stays: stuck, stuck_too\n"
        "error: io error when listing tests: No space left on device (os error 28)\n");
}

}  // namespace
