// End to end: the console report and the log file of the built suite, run as a child process
// with a private temporary directory and its standard output a pipe.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/path.hpp"
#include "platform/process.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/normalised_report.hpp"
#include "support/report_text.hpp"
#include "support/scratch_directory.hpp"
#include "support/suite.hpp"

namespace {

namespace fs = std::filesystem;
using platform::EnvChange;
using selftest::ChildRun;
using selftest::expect_run;
using selftest::LISTING;
using selftest::normalised_report;
using selftest::PASSING_REPORT;
using selftest::read_file;
using selftest::run_built_suite;
using selftest::ScratchDirectory;
using selftest::SuiteRun;
using selftest::write_file;

// The newline right after the opening parenthesis is part of the text, because the report itself
// begins with one. Seven dots, one per passing case, are followed by a newline before the result
// line, and `Ns` stands where the real duration was, as it does in the normalised report further
// down.
constexpr std::string_view QUIET_REPORT = R"(
running 7 tests
.......
test result: ok. 7 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in Ns

)";

// No newline at the end: the program writes none after this warning, so an error that follows
// lands on the same line, as the PREFIX of the log file error test shows.
constexpr std::string_view LOG_WARNING = "warning: `--logfile` is deprecated";

// ---- the tests ----

TEST(ConsoleReport, ListingNamesTheSelectedCasesAndCountsThem) {
    struct Row {
        std::vector<std::string> args;
        std::string listing;
    };
    // A plain filter matches anywhere in a name, so `sentinel` finds three cases, while `--exact`
    // needs the whole name. The blank line before the count appears just when cases were listed,
    // the count says `1 test` in the singular, and `-q` drops both the blank line and the count.
    const Row rows[] = {
        {{"--list"}, std::string(LISTING) + "\n7 tests, 0 benchmarks\n"},
        {{"--list", "sentinel"},
         "first_install_emits_primer_and_writes_sentinel: test\n"
         "no_sentinel_first_install_does_not_require_perch: test\n"
         "sentinel_present_no_emit: test\n"
         "\n"
         "3 tests, 0 benchmarks\n"},
        {{"--list", "no_case_is_called_this"}, "0 tests, 0 benchmarks\n"},
        {{"--list", "--exact", "sentinel_present_no_emit"},
         "sentinel_present_no_emit: test\n\n1 test, 0 benchmarks\n"},
        {{"--list", "-q"}, std::string(LISTING)},
    };
    for (const Row& row : rows) {
        // The last argument differs from row to row, so it serves as the label. A row needs at
        // least one argument, since `back()` on an empty vector is undefined.
        SCOPED_TRACE(row.args.back());
        expect_run(run_built_suite(row.args), row.listing, 0);
    }
}

TEST(ConsoleReport, EveryCaseLineIsWrittenOnceWhateverTheWorkerCount) {
    expect_run(run_built_suite({}), PASSING_REPORT, 0);

    // Cases finish in any order with several workers, but each line must stay whole.
    const SuiteRun several = run_built_suite({}, {{"PRIMER_TEST_THREADS", "4"}});
    // With four workers the order of the case lines is not fixed, so the output can't be compared
    // with PASSING_REPORT as a whole. The exit is checked first, then the two fixed ends, then the
    // lines between them in sorted order.
    selftest::expect_ended(several, 0);
    const std::string report = normalised_report(several.child.stdout_bytes);
    constexpr std::string_view HEAD = "\nrunning 7 tests\n";
    constexpr std::string_view TAIL =
        "\ntest result: ok. 7 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
        "finished in Ns\n\n";
    // Both ends must be present before their lengths are subtracted from the report's unsigned
    // size, so these are ASSERTs, which leave the test, and not EXPECTs.
    ASSERT_TRUE(report.starts_with(HEAD)) << report;
    ASSERT_TRUE(report.ends_with(TAIL)) << report;
    const std::string_view body =
        std::string_view(report).substr(HEAD.size(), report.size() - HEAD.size() - TAIL.size());
    std::vector<std::string> lines;
    // Splits the body at its newlines. For `a\nb\n` the first pass takes `a` and moves to 2, the
    // second takes `b` and moves to 4, which is the size, so no empty last line is added. Text
    // without a closing newline is still kept, because `end` then falls back to the size.
    for (std::size_t start = 0; start < body.size();) {
        std::size_t end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        lines.emplace_back(body.substr(start, end - start));
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    // This list is not sorted here, so CASE_NAMES has to give the names in byte order already.
    // Comparing whole vectors makes a missing, doubled or torn line fail the test.
    std::vector<std::string> expected;
    for (const std::string_view name : selftest::CASE_NAMES) {
        expected.push_back("test " + std::string(name) + " ... ok");
    }
    EXPECT_EQ(lines, expected) << report;
}

TEST(ConsoleReport, QuietRunWritesOneCharacterPerCase) {
    // Seven passing cases give the same seven dots in whatever order they finish, so the exact
    // text can be compared with four workers too.
    for (const char* workers : {"1", "4"}) {
        SCOPED_TRACE(workers);
        expect_run(run_built_suite({"-q"}, {{"PRIMER_TEST_THREADS", workers}}), QUIET_REPORT, 0);
    }
}

TEST(ConsoleReport, ColourNeverReachesAPipe) {
    struct Row {
        std::vector<std::string> args;
        std::string_view report;
    };
    // The rows expect the same text as runs without a colour option: even `always` must leave the
    // piped report unchanged.
    const Row rows[] = {
        {{"--color", "always"}, PASSING_REPORT},
        {{"--color", "always", "-q"}, QUIET_REPORT},
        {{"--color", "auto"}, PASSING_REPORT},
    };
    for (const Row& row : rows) {
        // `args[1]` is the colour mode. Two rows share `always`, so the longer one gets `-q` added
        // to keep the labels apart.
        SCOPED_TRACE(row.args[1] + (row.args.size() > 2 ? " -q" : ""));
        const SuiteRun run = run_built_suite(row.args);
        // Looks for the escape character that begins a terminal colour sequence, so a leak shows
        // up under its own check and not just as a difference in the whole report.
        EXPECT_EQ(run.child.stdout_bytes.find('\x1b'), std::string::npos);
        expect_run(run, row.report, 0);
    }

    // Failing cases ask for red as well.
    const SuiteRun failing = run_built_suite({"--color", "always"}, selftest::fault_env("exit=2"));
    // Shows that cases did fail. Without this, a run that passed would also contain no escape
    // character and the next check would prove nothing.
    EXPECT_NE(failing.child.stdout_bytes.find(" ... FAILED\n"), std::string::npos);
    EXPECT_EQ(failing.child.stdout_bytes.find('\x1b'), std::string::npos);
    EXPECT_EQ(failing.child.status.code, 101u);
}

TEST(ConsoleReport, LogFileRecordsTheRunOrTheListingAndReplacesAnOldFile) {
    struct Row {
        std::string_view label;
        std::vector<std::string> args;  // the log file option is added
        std::vector<EnvChange> changes;
        // What standard output must hold. The log option has to leave it as it would be without
        // the option, since the warning is expected apart from the report.
        std::string report;
        std::string log;
    };
    // A run logs one line per completed case with its outcome first, and `-q` shortens just the
    // console text, not the log. A listing logs `test` and the name, without the count. In the
    // quiet row two of the seven cases are selected, which leaves `5 filtered out`.
    const Row rows[] = {
        {"run",
         {},
         {},
         std::string(PASSING_REPORT),
         "ok brask_echo_commune_guard_skips_emission\n"
         "ok first_install_emits_primer_and_writes_sentinel\n"
         "ok no_sentinel_first_install_does_not_require_perch\n"
         "ok primer_body_contains_verbatim_blurb\n"
         "ok second_invocation_does_not_re_prompt\n"
         "ok sentinel_present_no_emit\n"
         "ok subagent_invocation_skips_primer\n"},
        {"run with case times",
         {"-Zunstable-options", "--report-time"},
         {selftest::UNSTABLE_OPTIONS},
         R"(
running 7 tests
test brask_echo_commune_guard_skips_emission ... ok <T>
test first_install_emits_primer_and_writes_sentinel ... ok <T>
test no_sentinel_first_install_does_not_require_perch ... ok <T>
test primer_body_contains_verbatim_blurb ... ok <T>
test second_invocation_does_not_re_prompt ... ok <T>
test sentinel_present_no_emit ... ok <T>
test subagent_invocation_skips_primer ... ok <T>

test result: ok. 7 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in Ns

)",
         "ok brask_echo_commune_guard_skips_emission <T>\n"
         "ok first_install_emits_primer_and_writes_sentinel <T>\n"
         "ok no_sentinel_first_install_does_not_require_perch <T>\n"
         "ok primer_body_contains_verbatim_blurb <T>\n"
         "ok second_invocation_does_not_re_prompt <T>\n"
         "ok sentinel_present_no_emit <T>\n"
         "ok subagent_invocation_skips_primer <T>\n"},
        {"quiet run of two cases",
         {"-q", "second_invocation", "subagent"},
         {},
         "\nrunning 2 tests\n..\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; "
         "5 filtered out; finished in Ns\n\n",
         "ok second_invocation_does_not_re_prompt\n"
         "ok subagent_invocation_skips_primer\n"},
        {"listing",
         {"--list"},
         {},
         std::string(LISTING) + "\n7 tests, 0 benchmarks\n",
         "test brask_echo_commune_guard_skips_emission\n"
         "test first_install_emits_primer_and_writes_sentinel\n"
         "test no_sentinel_first_install_does_not_require_perch\n"
         "test primer_body_contains_verbatim_blurb\n"
         "test second_invocation_does_not_re_prompt\n"
         "test sentinel_present_no_emit\n"
         "test subagent_invocation_skips_primer\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ScratchDirectory logs;
        const fs::path log_path = logs.path() / "run.log";
        // Longer than any log, so a file that is not truncated shows its old tail.
        write_file(log_path, std::string(5000, 'x').append("\n"));
        // The option and its path go in as a neighbouring pair ahead of the row's own arguments,
        // which may end in plain filter words.
        std::vector<std::string> args = {"--logfile", platform::utf8_of(log_path)};
        args.insert(args.end(), row.args.begin(), row.args.end());
        expect_run(run_built_suite(args, row.changes), row.report, 0, LOG_WARNING);
        EXPECT_EQ(normalised_report(read_file(log_path)), row.log);
        // The log must be the sole entry in its directory, so a helper or temporary file left
        // beside it fails the test.
        EXPECT_EQ(logs.entries(), std::vector<std::string>{"run.log"});
    }
}

TEST(ConsoleReport, LogFileNamesTheCasesThatFailedAndThoseOverTime) {
    const struct {
        std::string_view label;
        std::vector<std::string> args;  // the log file option is added
        // The second row needs the unstable options change next to `-Zunstable-options`, and the
        // `0,0` limit for the kind of case it selects. `--ensure-time` also puts the time into the
        // log line, hence the `<T>`.
        std::vector<EnvChange> changes;
        std::string log;
    } rows[] = {
        {"failed",
         {"second_invocation", "subagent"},
         selftest::fault_env("exit=2"),
         "failed second_invocation_does_not_re_prompt\n"
         "failed subagent_invocation_skips_primer\n"},
        // No case can pass within no time at all.
        {"over time",
         {"-Zunstable-options", "--ensure-time", "--exact", "subagent_invocation_skips_primer"},
         {selftest::UNSTABLE_OPTIONS, {"PRIMER_TEST_TIME_INTEGRATION", "0,0"}},
         "failed (time limit exceeded) subagent_invocation_skips_primer <T>\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ScratchDirectory logs;
        const fs::path log_path = logs.path() / "run.log";
        std::vector<std::string> args = {"--logfile", platform::utf8_of(log_path)};
        args.insert(args.end(), row.args.begin(), row.args.end());
        // Just the way the run ended and its warning are checked here, with 101 as the exit code
        // for failed cases. An over-time case counts as failed, so both rows expect the same code.
        selftest::expect_ended(run_built_suite(args, row.changes), 101, LOG_WARNING);
        EXPECT_EQ(normalised_report(read_file(log_path)), row.log);
    }
}

TEST(ConsoleReport, LogFileThatCannotBeCreatedEndsTheRunBeforeAnyReport) {
    // The warning has no newline of its own, so the error text begins directly after `deprecated`.
    // The wording about listing tests is the same whether the program was listing or running.
    constexpr std::string_view PREFIX =
        "warning: `--logfile` is deprecatederror: io error when listing tests: ";
    for (const bool listing : {false, true}) {
        SCOPED_TRACE(listing ? "listing" : "run");
        ScratchDirectory logs;
        // Nothing creates the `missing` directory, so opening the file inside it fails. The last
        // check of the loop makes sure that the program did not create it either.
        std::vector<std::string> args = {"--logfile",
                                         platform::utf8_of(logs.path() / "missing" / "run.log")};
        if (listing) args.push_back("--list");
        const SuiteRun run = run_built_suite(args);
        // Empty output shows that the log is opened before the first report byte is written, in a
        // run and in a listing alike.
        EXPECT_EQ(run.child.stdout_bytes, "");
        const std::string& error = run.child.stderr_bytes;
        EXPECT_TRUE(error.starts_with(PREFIX)) << error;
        // The system's own text follows, on the one line the error ends.
        EXPECT_GT(error.size(), PREFIX.size() + 1) << error;
        // The first newline must be the last character, which means exactly one line. With no
        // newline at all, `find` gives `npos` and the check fails as well.
        EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
        EXPECT_EQ(run.child.status.signal, 0);
        EXPECT_EQ(run.child.status.code, 101u);
        EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
        EXPECT_EQ(logs.entries(), std::vector<std::string>{});
    }
}

}  // namespace

// A reader that takes the first line and goes away (`| head -n 1`): the next write fails,
// and the run ends with the io error instead of dying of the broken pipe or reporting
// success; the case under way still tidies up its home.
TEST(ConsoleReport, ReaderThatStopsEarlyEndsTheRunWithAnIoError) {
    // Here the error starts the text, without the deprecation warning, because no log file is
    // asked for.
    constexpr std::string_view PREFIX = "error: io error when listing tests: ";
    struct Row {
        const char* label;
        std::vector<std::string> args;
        const char* workers;
    };
    // The formats write their events in different ways, so the failed write is tried with each of
    // them, and with several workers for the default one.
    const Row rows[] = {
        {"pretty", {}, "1"},
        {"pretty, several workers", {}, "4"},
        {"terse", {"-q"}, "1"},
        {"json", {"-Zunstable-options", "--format", "json"}, "1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The environment change for unstable options goes to the four rows alike, though just the
        // json row passes the flag that goes with it.
        const SuiteRun run =
            run_built_suite(row.args, {{"PRIMER_TEST_THREADS", row.workers}, selftest::UNSTABLE_OPTIONS}, 1);
        const std::string& error = run.child.stderr_bytes;
        EXPECT_TRUE(error.starts_with(PREFIX)) << error;
        EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
        // A process killed by the broken pipe would show a signal here. Zero, together with code
        // 101 below, means that it noticed the failed write and exited by itself.
        EXPECT_EQ(run.child.status.signal, 0);
        EXPECT_EQ(run.child.status.code, 101u);
        EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
    }
}
