/*
 * Checks the JSON lines byte for byte without starting a child process. The form tests pass
 * descriptors, completed cases and tallies to a JsonForm, which writes to a WriteLog, and the
 * recorded writes are then compared with literal lines. Counting is left to the caller: the form
 * reads the RunTally it is given, so a test fills in counts and elapsed time before asking for the
 * closing line. JsonLine, which joins the members of a line, is also tested by itself.
 */
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "runner/report/json.hpp"
#include "support/descriptors.hpp"

namespace {

using namespace std::chrono_literals;
using runner::CaseDescriptor;
using selftest::ignored;
using selftest::named;
using runner::CaseOutcome;
using runner::CompletedCase;
using runner::report::JsonForm;
using runner::report::JsonLine;
using runner::report::ListingTally;
using runner::report::RunTally;
using Kind = CaseOutcome::Kind;

// Keeps every write apart, because each line must reach the output in a single write.
class WriteLog final : public runner::report::OutputTarget {
public:
    // Each call becomes one entry, so a line sent in two pieces would give two entries and fail
    // the comparison. The empty error code means success and converts to false, which is what the
    // ASSERT_FALSE checks on the form's calls rely on.
    std::error_code write(std::string_view text) override {
        writes_.emplace_back(text);
        return {};
    }
    // Shows up in the comparison: the machine forms must never ask for colour.
    std::error_code write_coloured(std::string_view word, runner::report::Colour) override {
        writes_.push_back("<coloured>" + std::string(word));
        return {};
    }
    const std::vector<std::string>& writes() const { return writes_; }

private:
    // Holds copies, because a view passed to write may refer to text that is gone once the call
    // returns.
    std::vector<std::string> writes_;
};

// Completed cases refer to their descriptor by pointer, so these live at namespace scope and
// outlast every test that points to them.
const CaseDescriptor ALPHA = named("alpha_passes");
const CaseDescriptor BETA = named("beta_fails");
// The quotes in the reason make each line that prints it exercise escaping.
const CaseDescriptor SKIPPED = ignored(named("skipped_case"), "needs \"network\"");
// Ignored without a reason, to be kept apart from a case that gives one: the listing prints an
// empty message, while the completed line leaves the member out.
const CaseDescriptor SKIPPED_SILENTLY = ignored(named("skipped_silently"), std::nullopt);

TEST(JsonLine, JoinsMembersInTheOrderAdded) {
    const std::string line = JsonLine()
                                 .str("type", "test")
                                 .num("big", 18'446'744'073'709'551'615ULL)
                                 .num("zero", 0)
                                 .flag("yes", true)
                                 .flag("no", false)
                                 .seconds("whole", 2s)
                                 .seconds("part", 52'073'000ns)
                                 .str("text", "a\"b\\c\nd\x01")
                                 .finish();
    // Inside the raw strings \n is a backslash and a letter, as JSON needs it. The separate
    // ordinary literal at the end is the real line break that finish adds.
    EXPECT_EQ(line, R"({ "type": "test", "big": 18446744073709551615, "zero": 0, "yes": true, )"
                    R"("no": false, "whole": 2, "part": 0.052073, "text": "a\"b\\c\nd\u0001" })"
                    "\n");
    // An empty value still produces its member; it is not treated as absent.
    EXPECT_EQ(JsonLine().str("only", "").finish(), "{ \"only\": \"\" }\n");
}

TEST(JsonForm, ListingLines) {
    // The quote in the name and the backslash in the path check that both fields are escaped, not
    // just the message.
    CaseDescriptor located = named("quote\"d_case");
    located.source_file = R"(tests\primer_first_run.cpp)";
    located.start_line = 221;
    located.start_col = 4;
    located.end_line = 222;
    located.end_col = 28;
    // A copy is changed so that the shared constant keeps its unset location for the other tests.
    CaseDescriptor skipped = SKIPPED;
    skipped.source_file = "tests/unit.cpp";
    skipped.start_line = 1;
    skipped.start_col = 2;
    skipped.end_line = 3;
    skipped.end_col = 4;

    WriteLog out;
    JsonForm form(out);
    ASSERT_FALSE(form.discovery_start());
    ASSERT_FALSE(form.case_discovered(located, "test"));
    ASSERT_FALSE(form.case_discovered(skipped, "test"));
    ASSERT_FALSE(form.case_discovered(SKIPPED_SILENTLY, "test"));
    // The tally holds tests, benchmarks and ignored cases in that order. The line's total is 3 + 0
    // = 3, so the two ignored cases are already part of it and are not added again.
    ASSERT_FALSE(form.discovery_finish(ListingTally{3, 0, 2}));
    // Members are never left out of a discovery line: an unset location prints as an empty path
    // and zeros. An empty "ignore_message" therefore does not tell whether a case is ignored; the
    // "ignore" flag does.
    const std::vector<std::string> expected = {
        R"({ "type": "suite", "event": "discovery" })" "\n",
        R"({ "type": "test", "event": "discovered", "name": "quote\"d_case", "ignore": false, )"
        R"("ignore_message": "", "source_path": "tests\\primer_first_run.cpp", )"
        R"("start_line": 221, "start_col": 4, "end_line": 222, "end_col": 28 })" "\n",
        R"({ "type": "test", "event": "discovered", "name": "skipped_case", "ignore": true, )"
        R"("ignore_message": "needs \"network\"", "source_path": "tests/unit.cpp", )"
        R"("start_line": 1, "start_col": 2, "end_line": 3, "end_col": 4 })" "\n",
        R"({ "type": "test", "event": "discovered", "name": "skipped_silently", "ignore": true, )"
        R"("ignore_message": "", "source_path": "", )"
        R"("start_line": 0, "start_col": 0, "end_line": 0, "end_col": 0 })" "\n",
        R"({ "type": "suite", "event": "completed", "tests": 3, "benchmarks": 0, "total": 3, )"
        R"("ignored": 2 })" "\n",
    };
    EXPECT_EQ(out.writes(), expected);
}

// A listing with no cases still has its opening and closing lines, so a consumer can tell an empty
// result from an output that was cut short.
TEST(JsonForm, EmptyListing) {
    WriteLog out;
    JsonForm form(out);
    ASSERT_FALSE(form.discovery_start());
    ASSERT_FALSE(form.discovery_finish(ListingTally{0, 0, 0}));
    const std::vector<std::string> expected = {
        R"({ "type": "suite", "event": "discovery" })" "\n",
        R"({ "type": "suite", "event": "completed", "tests": 0, "benchmarks": 0, "total": 0, )"
        R"("ignored": 0 })" "\n",
    };
    EXPECT_EQ(out.writes(), expected);
}

TEST(JsonForm, RunStartCaseStartAndSlowCase) {
    WriteLog out;
    JsonForm form(out);
    // Without a seed the member is left out rather than written as null or 0. The second call
    // pairs a count of zero with the largest seed, which must not lose digits.
    ASSERT_FALSE(form.run_start(3, std::nullopt));
    ASSERT_FALSE(form.run_start(0, 18'446'744'073'709'551'615ULL));
    ASSERT_FALSE(form.case_start(ALPHA));
    // The event is called "timeout", but it does not end the case; the whole-run test below sends
    // a completed line for the same case afterwards.
    ASSERT_FALSE(form.slow_case(BETA));
    const std::vector<std::string> expected = {
        R"({ "type": "suite", "event": "started", "test_count": 3 })" "\n",
        R"({ "type": "suite", "event": "started", "test_count": 0, )"
        R"("shuffle_seed": 18446744073709551615 })" "\n",
        R"({ "type": "test", "event": "started", "name": "alpha_passes" })" "\n",
        R"({ "type": "test", "event": "timeout", "name": "beta_fails" })" "\n",
    };
    EXPECT_EQ(out.writes(), expected);
}

TEST(JsonForm, CompletedCaseMembersByOutcome) {
    // Together the rows fix the member order: name, event, "exec_time", "stdout", then "message"
    // or "reason". Captured output appears when it is not empty and the case either failed or
    // show_output is set. An ignored case takes its message from the descriptor, not from the
    // outcome.
    const struct {
        const CaseDescriptor* descriptor;
        Kind kind;
        std::string message;
        // Absent means that no "exec_time" is written, whereas 0ns is a measured time and is
        // written as 0. Very small values stay in plain decimals: 1ns gives 0.000000001, not an
        // exponent.
        std::optional<std::chrono::nanoseconds> elapsed;
        std::string captured;
        bool show_output;
        // Has no line break, so that it can also serve as the trace label; the comparison adds it.
        std::string line;
    } rows[] = {
        {&ALPHA, Kind::passed, "", std::nullopt, "", false,
         R"({ "type": "test", "name": "alpha_passes", "event": "ok" })"},
        {&ALPHA, Kind::passed, "", 52'073'000ns, "", false,
         R"({ "type": "test", "name": "alpha_passes", "event": "ok", "exec_time": 0.052073 })"},
        {&ALPHA, Kind::passed, "", 0ns, "", false,
         R"({ "type": "test", "name": "alpha_passes", "event": "ok", "exec_time": 0 })"},
        // Output of a passing case is shown only when asked for.
        {&ALPHA, Kind::passed, "", std::nullopt, "hello\n", false,
         R"({ "type": "test", "name": "alpha_passes", "event": "ok" })"},
        {&ALPHA, Kind::passed, "", 2s, "hello\n", true,
         R"({ "type": "test", "name": "alpha_passes", "event": "ok", "exec_time": 2, )"
         R"("stdout": "hello\n" })"},
        {&ALPHA, Kind::passed, "", std::nullopt, "", true,
         R"({ "type": "test", "name": "alpha_passes", "event": "ok" })"},
        {&BETA, Kind::failed, "", std::nullopt, "", false,
         R"({ "type": "test", "name": "beta_fails", "event": "failed" })"},
        {&BETA, Kind::failed, "", 843'217'100ns, "\nthread 'beta_fails' panicked\nboom\n", false,
         R"({ "type": "test", "name": "beta_fails", "event": "failed", "exec_time": 0.8432171, )"
         R"("stdout": "\nthread 'beta_fails' panicked\nboom\n" })"},
        // Captured bytes are decoded lossily before escaping.
        {&BETA, Kind::failed, "", std::nullopt, "bad \xff byte\x01\t\"/\\", true,
         "{ \"type\": \"test\", \"name\": \"beta_fails\", \"event\": \"failed\", "
         "\"stdout\": \"bad \xef\xbf\xbd byte\\u0001\\t\\\"/\\\\\" }"},
        // The stdout member holds the captured output alone; the message has its own member.
        {&BETA, Kind::failed_with_message, "panic did not contain expected string\n  \"boom\"",
         1ns, "out\n", false,
         R"({ "type": "test", "name": "beta_fails", "event": "failed", "exec_time": 0.000000001, )"
         R"("stdout": "out\n", "message": "panic did not contain expected string\n  \"boom\"" })"},
        {&BETA, Kind::failed_with_message, "test did not panic as expected", std::nullopt, "", false,
         R"({ "type": "test", "name": "beta_fails", "event": "failed", )"
         R"("message": "test did not panic as expected" })"},
        {&BETA, Kind::failed_with_message, "a\xff" "b", std::nullopt, "", false,
         "{ \"type\": \"test\", \"name\": \"beta_fails\", \"event\": \"failed\", "
         "\"message\": \"a\xef\xbf\xbd" "b\" }"},
        {&BETA, Kind::over_time_limit, "", 123'456s, "", false,
         R"({ "type": "test", "name": "beta_fails", "event": "failed", "exec_time": 123456, )"
         R"("reason": "time limit exceeded" })"},
        {&BETA, Kind::over_time_limit, "", 1'500ms, "slow\n", false,
         R"({ "type": "test", "name": "beta_fails", "event": "failed", "exec_time": 1.5, )"
         R"("stdout": "slow\n", "reason": "time limit exceeded" })"},
        {&SKIPPED, Kind::ignored, "", std::nullopt, "", false,
         R"({ "type": "test", "name": "skipped_case", "event": "ignored", )"
         R"("message": "needs \"network\"" })"},
        {&SKIPPED_SILENTLY, Kind::ignored, "", std::nullopt, "", true,
         R"({ "type": "test", "name": "skipped_silently", "event": "ignored" })"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        WriteLog out;
        JsonForm form(out);
        // The form learns from the tally whether to show the output of passing cases, so that one
        // field is set and the counts keep their defaults.
        RunTally tally;
        tally.show_output = row.show_output;
        const CompletedCase completed{row.descriptor, {row.kind, row.message}, row.elapsed,
                                      row.captured};
        ASSERT_FALSE(form.case_completed(completed, tally));
        // Comparing with a one-element vector also proves that the line and its line break arrive
        // in a single write.
        EXPECT_EQ(out.writes(), std::vector<std::string>{row.line + "\n"});
    }
}

// Follows one run from start to verdict. Both cases start before either ends, as with several
// workers, and the ignored case completes without ever having a started line.
TEST(JsonForm, WholeRunLinesAndVerdicts) {
    WriteLog out;
    JsonForm form(out);
    RunTally tally;
    tally.total = 3;
    tally.filtered_out = 4;
    ASSERT_FALSE(form.run_start(3, 42));
    ASSERT_FALSE(form.case_start(ALPHA));
    ASSERT_FALSE(form.case_start(BETA));
    ASSERT_FALSE(form.slow_case(BETA));
    // The passing case has captured output too, but show_output was not set, so "quiet" must be
    // missing from the expected lines while "boom" of the failed case is present.
    for (const CompletedCase& completed : {CompletedCase{&ALPHA, {Kind::passed, {}}, std::nullopt, "quiet\n"},
                                           CompletedCase{&BETA, {Kind::failed, {}}, std::nullopt, "boom\n"},
                                           CompletedCase{&SKIPPED, {Kind::ignored, {}}, std::nullopt, ""}}) {
        ASSERT_FALSE(form.case_completed(completed, tally));
        // The form does not count by itself. After the three calls the tally holds one passed, one
        // failed and one ignored case, and the closing line prints those numbers.
        tally.count(completed);
    }
    // Set last, since the closing line reads it: 845ms is written as 0.845.
    tally.elapsed = 845ms;
    ASSERT_FALSE(form.run_finish(tally));
    EXPECT_FALSE(tally.succeeded());
    const std::vector<std::string> expected = {
        R"({ "type": "suite", "event": "started", "test_count": 3, "shuffle_seed": 42 })" "\n",
        R"({ "type": "test", "event": "started", "name": "alpha_passes" })" "\n",
        R"({ "type": "test", "event": "started", "name": "beta_fails" })" "\n",
        R"({ "type": "test", "event": "timeout", "name": "beta_fails" })" "\n",
        R"({ "type": "test", "name": "alpha_passes", "event": "ok" })" "\n",
        R"({ "type": "test", "name": "beta_fails", "event": "failed", "stdout": "boom\n" })" "\n",
        R"({ "type": "test", "name": "skipped_case", "event": "ignored", )"
        R"("message": "needs \"network\"" })" "\n",
        R"({ "type": "suite", "event": "failed", "passed": 1, "failed": 1, "ignored": 1, )"
        R"("measured": 0, "filtered_out": 4, "exec_time": 0.845 })" "\n",
    };
    EXPECT_EQ(out.writes(), expected);
}

TEST(JsonForm, RunFinishVerdictAndCounts) {
    // A run with no cases at all counts as a success, and ignored or filtered cases do not spoil
    // one; a single failed case does. The long time checks that 123456 seconds is written in full,
    // without an exponent.
    const struct {
        std::uint64_t passed;
        std::uint64_t failed;
        std::uint64_t ignored;
        std::uint64_t filtered_out;
        std::chrono::nanoseconds elapsed;
        bool success;
        std::string line;
    } rows[] = {
        {0, 0, 0, 0, 0ns, true,
         R"({ "type": "suite", "event": "ok", "passed": 0, "failed": 0, "ignored": 0, )"
         R"("measured": 0, "filtered_out": 0, "exec_time": 0 })"},
        {7, 0, 2, 1, 123'456s, true,
         R"({ "type": "suite", "event": "ok", "passed": 7, "failed": 0, "ignored": 2, )"
         R"("measured": 0, "filtered_out": 1, "exec_time": 123456 })"},
        {0, 1, 0, 0, 52'073'000ns, false,
         R"({ "type": "suite", "event": "failed", "passed": 0, "failed": 1, "ignored": 0, )"
         R"("measured": 0, "filtered_out": 0, "exec_time": 0.052073 })"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        RunTally tally;
        tally.passed = row.passed;
        tally.failed = row.failed;
        tally.ignored = row.ignored;
        // Kept equal to the sum of the outcomes, for example 7 + 0 + 2 = 9, as in a finished run.
        // Filtered cases stay outside it, and the closing line does not print it.
        tally.total = row.passed + row.failed + row.ignored;
        tally.filtered_out = row.filtered_out;
        tally.elapsed = row.elapsed;
        WriteLog out;
        JsonForm form(out);
        ASSERT_FALSE(form.run_finish(tally));
        // The tally's own verdict and the event in the line are checked against the same row, so
        // the two cannot drift apart.
        EXPECT_EQ(tally.succeeded(), row.success);
        EXPECT_EQ(out.writes(), std::vector<std::string>{row.line + "\n"});
    }
}

}  // namespace
