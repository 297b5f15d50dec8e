/*
 * Checks the exact text of TerseForm, which writes one coloured mark for a passed or ignored case
 * and a full line for a failure. Cases go through feed, which makes the start and completion
 * calls, while the form itself keeps the column and the number of results between calls. That
 * state is why each scenario builds a new form. The tally given to run_finish is separate and must
 * be made to agree with the cases that were fed.
 */
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "runner/report/terse.hpp"
#include "support/descriptors.hpp"
#include "support/memory_target.hpp"

namespace {

using runner::CaseDescriptor;
using selftest::named;
using runner::CompletedCase;
using runner::report::RunTally;
using runner::report::TerseForm;
using Kind = runner::CaseOutcome::Kind;
using std::chrono::milliseconds;

const CaseDescriptor ALPHA = named("alpha_passes");
const CaseDescriptor BETA = named("beta_fails");
const CaseDescriptor GAMMA = named("gamma_fails_too");

// The mark of one passed case as the target's text shows it, tags included; a test that counts
// marks must count this whole piece.
const std::string DOT = "<green>.</>";

// Joins the piece to itself the given number of times; zero gives an empty string.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Feeds one case through the form as the run loop would; it carries a time, which this form
// never shows.
void feed(TerseForm& form, const CaseDescriptor& descriptor, Kind kind) {
    // A failed ASSERT returns from this helper alone, so the calling test carries on with its next
    // case.
    ASSERT_FALSE(form.case_start(descriptor));
    // The tally passed here is new and empty for each case, so the numbers in a progress count
    // such as 87/90 cannot come from it. They come from the completions the form has seen and from
    // the total given to run_start.
    ASSERT_FALSE(form.case_completed(
        CompletedCase{&descriptor, {kind, "message"}, milliseconds(1234), "captured"}, RunTally{}));
}

// The 87th mark in a column is followed by the number of results so far, the total and a newline.
// For 180 passes that gives 87/180, then 174/180, then 6 marks on a line left open.
TEST(TerseForm, ProgressCountClosesTheLineAfterEightySevenResults) {
    struct Row {
        std::string_view label;
        std::string script;  // one letter per case: '.' passed, 'i' ignored, 'F' failed
        std::string expected;
    };
    // In the last row the failure is result 1, the 86 passes make results 2 to 87, and the ignored
    // case is mark 87 but result 88. The column closes there with 88/90.
    const Row rows[] = {
        {"ninety passes", std::string(90, '.'),
         "\nrunning 90 tests\n" + repeated(DOT, 87) + " 87/90\n" + repeated(DOT, 3)},
        {"the column starts again after each count", std::string(180, '.'),
         "\nrunning 180 tests\n" + repeated(DOT, 87) + " 87/180\n" + repeated(DOT, 87) +
             " 174/180\n" + repeated(DOT, 6)},
        // A failure counts as a result but takes no place in the column.
        {"failure first, an ignored case closes the line", "F" + std::string(86, '.') + "i..",
         "\nrunning 90 tests\ncase_x --- <red>FAILED</>\n" + repeated(DOT, 86) +
             "<yellow>i</> 88/90\n" + repeated(DOT, 2)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        CaseDescriptor descriptor = named("case_x");
        selftest::MemoryTarget out;
        TerseForm form(out);
        ASSERT_FALSE(form.run_start(row.script.size(), std::nullopt));
        for (const char letter : row.script) {
            // The descriptor is not marked as ignored, even for an 'i', so the mark follows the
            // outcome kind. A letter other than '.' and 'i' counts as a failure.
            feed(form, descriptor, letter == '.' ? Kind::passed
                                   : letter == 'i' ? Kind::ignored
                                                   : Kind::failed);
        }
        EXPECT_EQ(out.text(), row.expected);
    }
}

// A failure first closes an open column with its count, hence 3/7 after three marks and 5/7 after
// the single mark that follows the first failure. The last failure comes straight after another
// one, so there is no open column and no count.
TEST(TerseForm, FailuresStandOnTheirOwnLinesAndAreListedAtTheEnd) {
    selftest::MemoryTarget out;
    TerseForm form(out);
    ASSERT_FALSE(form.run_start(7, 99));
    feed(form, ALPHA, Kind::passed);
    feed(form, ALPHA, Kind::passed);
    feed(form, ALPHA, Kind::ignored);
    feed(form, BETA, Kind::failed);
    feed(form, ALPHA, Kind::passed);
    feed(form, GAMMA, Kind::failed_with_message);
    feed(form, GAMMA, Kind::over_time_limit);
    // Filled by hand, because feed does not touch it. The numbers must match the calls above: 3
    // passed, 1 ignored and 3 failed make 7.
    RunTally tally;
    tally.total = 7;
    tally.passed = 3;
    tally.ignored = 1;
    tally.failed = 3;
    tally.filtered_out = 2;
    tally.show_output = true;
    // One descriptor stands in the list three times and is named three times at the end, but the
    // two entries without output get no stdout block.
    tally.successes = {{&ALPHA, "hello"}, {&ALPHA, ""}, {&ALPHA, ""}};
    tally.failures = {{&BETA, "boom\n"}, {&GAMMA, "note: test did not panic as expected"}};
    // This failure is part of the 3 failed and has its progress line, yet neither its text "late"
    // nor a second entry for gamma appears at the end.
    tally.time_failures = {{&GAMMA, "late"}};
    tally.elapsed = milliseconds(2004);
    ASSERT_FALSE(form.run_finish(tally));
    EXPECT_FALSE(tally.succeeded());
    EXPECT_EQ(out.text(), "\n"
                          "running 7 tests (shuffle seed: 99)\n"
                          "<green>.</><green>.</><yellow>i</> 3/7\n"
                          "beta_fails --- <red>FAILED</>\n"
                          "<green>.</> 5/7\n"
                          "gamma_fails_too --- <red>FAILED</>\n"
                          "gamma_fails_too --- <red>FAILED</>\n"
                          "\n"
                          "successes:\n"
                          "\n"
                          "---- alpha_passes stdout ----\n"
                          "hello\n"
                          "\n"
                          "successes:\n"
                          "    alpha_passes\n"
                          "    alpha_passes\n"
                          "    alpha_passes\n"
                          "\n"
                          "failures:\n"
                          "\n"
                          "---- beta_fails stdout ----\n"
                          "boom\n"
                          "\n"
                          "---- gamma_fails_too stdout ----\n"
                          "note: test did not panic as expected\n"
                          "\n"
                          "failures:\n"
                          "    beta_fails\n"
                          "    gamma_fails_too\n"
                          "\n"
                          "test result: <red>FAILED</>. 3 passed; 3 failed; 1 ignored; 0 measured; "
                          "2 filtered out; finished in 2.00s\n"
                          "\n");
}

// A run whose sole failure is over time gets both "failures:" headings with nothing under them,
// and "late output" is not written. The pretty form gives such failures a block of their own
// instead.
TEST(TerseForm, OverTimeOnlyRunStillShowsTheEmptyFailuresBlock) {
    selftest::MemoryTarget out;
    TerseForm form(out);
    ASSERT_FALSE(form.run_start(1, std::nullopt));
    feed(form, ALPHA, Kind::over_time_limit);
    RunTally tally;
    tally.total = 1;
    tally.failed = 1;
    tally.time_failures = {{&ALPHA, "late output"}};
    tally.elapsed = milliseconds(1000);
    ASSERT_FALSE(form.run_finish(tally));
    EXPECT_FALSE(tally.succeeded());
    EXPECT_EQ(out.text(), "\n"
                          "running 1 test\n"
                          "alpha_passes --- <red>FAILED</>\n"
                          "\n"
                          "failures:\n"
                          "\n"
                          "failures:\n"
                          "\n"
                          "test result: <red>FAILED</>. 0 passed; 1 failed; 0 ignored; 0 measured; "
                          "0 filtered out; finished in 1.00s\n"
                          "\n");
}

// The closing line with the name and the reason comes after the result line when the run has a
// single case, that case is ignored and it has a reason. Each of the other two rows breaks one of
// these conditions.
TEST(TerseForm, LoneIgnoredCaseWithAReasonGetsAClosingLine) {
    CaseDescriptor with_reason = named("case_x");
    with_reason.ignored = true;
    with_reason.ignore_reason = "needs the network";
    CaseDescriptor without_reason = named("case_x");
    without_reason.ignored = true;
    struct Row {
        std::string_view label;
        std::vector<const CaseDescriptor*> cases;  // the last one is ignored, the others pass
        std::string expected;
    };
    // The result line follows the marks with no blank line between. The newline that run_finish
    // writes first ends the open column here; after a finished line it would show as a blank line.
    const Row rows[] = {
        {"one ignored case with a reason",
         {&with_reason},
         "\nrunning 1 test\n<yellow>i</>\n"
         "test result: <green>ok</>. 0 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; "
         "finished in 0.00s\n\n"
         "test: case_x, ignore_message: needs the network\n\n"},
        {"one ignored case without a reason",
         {&without_reason},
         "\nrunning 1 test\n<yellow>i</>\n"
         "test result: <green>ok</>. 0 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; "
         "finished in 0.00s\n\n"},
        {"an ignored case with a reason among others",
         {&ALPHA, &with_reason},
         "\nrunning 2 tests\n<green>.</><yellow>i</>\n"
         "test result: <green>ok</>. 1 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; "
         "finished in 0.00s\n\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        selftest::MemoryTarget out;
        TerseForm form(out);
        RunTally tally;
        tally.total = row.cases.size();
        ASSERT_FALSE(form.run_start(tally.total, std::nullopt));
        for (const CaseDescriptor* descriptor : row.cases) {
            // The last case is found by its address, so a row must not hold that descriptor twice,
            // or both would be fed as ignored.
            const bool last = descriptor == row.cases.back();
            const Kind kind = last ? Kind::ignored : Kind::passed;
            feed(form, *descriptor, kind);
            // The form got an empty tally in feed, so the case is counted here a second time, for
            // run_finish.
            tally.count({descriptor, {kind, {}}, std::nullopt, ""});
        }
        tally.elapsed = milliseconds(3);
        ASSERT_FALSE(form.run_finish(tally));
        EXPECT_TRUE(tally.succeeded());
        EXPECT_EQ(out.text(), row.expected);
    }
}

TEST(TerseForm, SlowCaseNoticeLeavesTheColumnAsItWas) {
    selftest::MemoryTarget out;
    TerseForm form(out);
    ASSERT_FALSE(form.run_start(90, std::nullopt));
    // One mark short of a full column, so the next mark has to close it.
    for (int i = 0; i < 86; ++i) feed(form, ALPHA, Kind::passed);
    // The notice goes straight after the 86 marks, with no newline before it. It is neither a mark
    // nor a result: the next pass is still the 87th and writes 87/90.
    ASSERT_FALSE(form.slow_case(BETA));
    feed(form, ALPHA, Kind::passed);
    feed(form, ALPHA, Kind::passed);
    EXPECT_EQ(out.text(), "\nrunning 90 tests\n" + repeated(DOT, 86) +
                              "test beta_fails has been running for over 60 seconds\n" + DOT +
                              " 87/90\n" + DOT);
}

// Unlike the pretty form, discovery_finish adds neither a blank line nor totals, although it is
// given a count of 2.
TEST(TerseForm, ListingHasTheCaseLinesOnly) {
    selftest::MemoryTarget out;
    TerseForm form(out);
    ASSERT_FALSE(form.discovery_start());
    ASSERT_FALSE(form.case_discovered(ALPHA, "test"));
    ASSERT_FALSE(form.case_discovered(BETA, "test"));
    ASSERT_FALSE(form.discovery_finish({2, 0, 0}));
    EXPECT_EQ(out.text(), "alpha_passes: test\nbeta_fails: test\n");
}

}  // namespace
