/*
 * Checks, to the byte, the text that PrettyForm writes for a test run or a listing. A test builds
 * a form over a MemoryTarget, calls the event methods it needs in the order a run would, and
 * compares the target's text, where colour shows as tags such as <red>...</>. The constructor's
 * second argument says whether several workers run at once, and the third carries the time
 * options, if there are any. A RunTally is filled beside the form, through count or by hand, and
 * run_finish turns it into the closing blocks and the result line.
 */
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runner/report/pretty.hpp"
#include "support/descriptors.hpp"
#include "support/memory_target.hpp"

namespace {

using runner::CaseDescriptor;
using selftest::named;
using runner::CaseOutcome;
using runner::CompletedCase;
using runner::report::PrettyForm;
using runner::report::RunTally;
using runner::report::TalliedCase;
using Kind = runner::CaseOutcome::Kind;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Results and tallies point at these descriptors, so they live at namespace scope and outlast the
// tests' forms and tallies. Their names are in alphabetical order, so completing them in another
// order tells sorted output from completion order.
const CaseDescriptor ALPHA = named("alpha_passes");
const CaseDescriptor BETA = named("beta_fails");
const CaseDescriptor GAMMA = named("gamma_fails_too");

// Builds a finished case with no captured output. The result holds the descriptor's address, not a
// copy, so the descriptor must outlive it. The default of no time differs from a time of zero,
// which the form can still print.
CompletedCase completed(const CaseDescriptor& descriptor, Kind kind,
                        std::optional<nanoseconds> elapsed = std::nullopt,
                        std::string message = {}) {
    return CompletedCase{&descriptor, {kind, std::move(message)}, elapsed, {}};
}

// Runs the form's finish over the tally and returns what it wrote.
std::string finish_text(const RunTally& tally) {
    selftest::MemoryTarget out;
    // This form gets no run_start, so the text holds nothing but what run_finish writes.
    PrettyForm form(out, false, std::nullopt);
    // EXPECT_FALSE rather than ASSERT_FALSE, because the latter returns without a value and does
    // not compile in a function that returns a string.
    EXPECT_FALSE(form.run_finish(tally));
    return out.text();
}

// The cases complete as gamma, alpha, beta. The case lines and the captured blocks keep that
// order, while the closing list of names is sorted, so beta stands before gamma there.
TEST(PrettyForm, OneWorkerRunWithFailures) {
    selftest::MemoryTarget out;
    PrettyForm form(out, false, std::nullopt);
    RunTally tally;
    tally.total = 3;
    tally.filtered_out = 4;
    ASSERT_FALSE(form.run_start(3, std::nullopt));
    // Takes one case through the form and the tally. An ASSERT that fails in here leaves the
    // lambda alone, so the calls after it still run.
    const auto complete = [&](const CaseDescriptor& descriptor, CaseOutcome::Kind kind,
                              std::string captured) {
        ASSERT_FALSE(form.case_start(descriptor));
        const CompletedCase completed{&descriptor, {kind, {}}, {}, captured};
        ASSERT_FALSE(form.case_completed(completed, tally));
        // Counting comes after case_completed, so the form sees a tally that does not yet hold the
        // case it reports. The 1 passed, the 2 failed and the failures listed at the end all come
        // from this call, as nothing else in the test sets them.
        tally.count(completed);
    };
    // Captured text is followed by one added newline. The leading newline here therefore shows as
    // a blank line under the header, and the trailing one leaves a blank line before the next
    // header.
    complete(GAMMA, CaseOutcome::Kind::failed, "\nthread 'gamma_fails_too' panicked\nboom\n");
    complete(ALPHA, CaseOutcome::Kind::passed, "");
    // The byte 0xff cannot occur in UTF-8, so U+FFFD, the bytes ef bf bd, is written in its place.
    // This text has no newline at its end, so the added one merely closes its line.
    complete(BETA, CaseOutcome::Kind::failed, "bad \xff byte");
    // The time is rounded to two decimals, not cut: 0.845 seconds becomes 0.85s.
    tally.elapsed = std::chrono::milliseconds(845);
    ASSERT_FALSE(form.run_finish(tally));
    EXPECT_FALSE(tally.succeeded());
    EXPECT_EQ(out.text(), "\n"
                          "running 3 tests\n"
                          "test gamma_fails_too ... <red>FAILED</>\n"
                          "test alpha_passes ... <green>ok</>\n"
                          "test beta_fails ... <red>FAILED</>\n"
                          "\n"
                          "failures:\n"
                          "\n"
                          "---- gamma_fails_too stdout ----\n"
                          "\n"
                          "thread 'gamma_fails_too' panicked\n"
                          "boom\n"
                          "\n"
                          "---- beta_fails stdout ----\n"
                          "bad \xef\xbf\xbd byte\n"
                          "\n"
                          "failures:\n"
                          "    beta_fails\n"
                          "    gamma_fails_too\n"
                          "\n"
                          "test result: <red>FAILED</>. 1 passed; 2 failed; 0 ignored; 0 measured; "
                          "4 filtered out; finished in 0.85s\n"
                          "\n");
}

// The noun is singular for a count of 1 alone; 0 and 2 both take "tests".
TEST(PrettyForm, EmptyRunAndSingularNoun) {
    struct Row {
        std::uint64_t count;
        std::optional<std::uint64_t> seed;
        std::string_view line;
    };
    // A seed of 0 is still a seed and is printed; the note is left out when the optional is empty.
    // The largest 64-bit value, 2^64 - 1, must come out with all 20 digits, which a signed or
    // floating-point conversion would spoil.
    for (const Row& row : {Row{0, std::nullopt, "\nrunning 0 tests\n"},
                           Row{1, std::nullopt, "\nrunning 1 test\n"},
                           Row{2, 18446744073709551615ULL,
                               "\nrunning 2 tests (shuffle seed: 18446744073709551615)\n"},
                           Row{1, 0, "\nrunning 1 test (shuffle seed: 0)\n"}}) {
        selftest::MemoryTarget out;
        PrettyForm form(out, false, std::nullopt);
        ASSERT_FALSE(form.run_start(row.count, row.seed));
        EXPECT_EQ(out.text(), row.line);
    }
    selftest::MemoryTarget out;
    PrettyForm form(out, false, std::nullopt);
    // A tally with no cases at all counts as a success, so the result is ok. The 4 ms set below
    // round to 0.00s.
    RunTally tally;
    tally.elapsed = std::chrono::milliseconds(4);
    ASSERT_FALSE(form.run_finish(tally));
    EXPECT_TRUE(tally.succeeded());
    EXPECT_EQ(out.text(), "\ntest result: <green>ok</>. 0 passed; 0 failed; 0 ignored; 0 measured; "
                          "0 filtered out; finished in 0.00s\n\n");
}

// After a listed case, discovery_finish puts a blank line before the totals. With zero counts and
// nothing listed, the totals line stands alone with no blank line above it.
TEST(PrettyForm, ListingLinesAndCounts) {
    selftest::MemoryTarget out;
    PrettyForm form(out, false, std::nullopt);
    ASSERT_FALSE(form.discovery_start());
    ASSERT_FALSE(form.case_discovered(ALPHA, "test"));
    ASSERT_FALSE(form.discovery_finish({1, 0, 0}));
    EXPECT_EQ(out.text(), "alpha_passes: test\n\n1 test, 0 benchmarks\n");

    selftest::MemoryTarget empty;
    PrettyForm empty_form(empty, false, std::nullopt);
    ASSERT_FALSE(empty_form.discovery_finish({0, 0, 0}));
    EXPECT_EQ(empty.text(), "0 tests, 0 benchmarks\n");
}

// With one worker, case_start writes the head and leaves the line open, and case_completed adds
// the word and the newline. That works as long as cases do not overlap: a second start before the
// first completion would put two heads on one line.
TEST(PrettyForm, OneWorkerWritesTheHeadAtStartSeveralWorkersAtCompletion) {
    selftest::MemoryTarget one_out;
    PrettyForm one(one_out, false, std::nullopt);
    RunTally tally;
    // Each step stores the whole text so far, so the comparison shows what a call added and also
    // that earlier text stayed as it was.
    std::vector<std::string> one_steps;
    ASSERT_FALSE(one.case_start(ALPHA));
    one_steps.push_back(one_out.text());
    ASSERT_FALSE(one.case_completed(completed(ALPHA, Kind::passed), tally));
    one_steps.push_back(one_out.text());
    ASSERT_FALSE(one.case_start(BETA));
    one_steps.push_back(one_out.text());
    ASSERT_FALSE(one.case_completed(completed(BETA, Kind::failed), tally));
    one_steps.push_back(one_out.text());
    EXPECT_EQ(one_steps, (std::vector<std::string>{
                             "test alpha_passes ... ",
                             "test alpha_passes ... <green>ok</>\n",
                             "test alpha_passes ... <green>ok</>\ntest beta_fails ... ",
                             "test alpha_passes ... <green>ok</>\n"
                             "test beta_fails ... <red>FAILED</>\n",
                         }));

    // Cases overlap, so nothing may be written until a whole line is known.
    selftest::MemoryTarget several_out;
    PrettyForm several(several_out, true, std::nullopt);
    std::vector<std::string> several_steps;
    ASSERT_FALSE(several.case_start(ALPHA));
    several_steps.push_back(several_out.text());
    ASSERT_FALSE(several.case_start(BETA));
    several_steps.push_back(several_out.text());
    // BETA starts second but finishes first, and its line comes first: lines follow completion,
    // not start.
    ASSERT_FALSE(several.case_completed(completed(BETA, Kind::failed), tally));
    several_steps.push_back(several_out.text());
    ASSERT_FALSE(several.case_completed(completed(ALPHA, Kind::passed), tally));
    several_steps.push_back(several_out.text());
    EXPECT_EQ(several_steps, (std::vector<std::string>{
                                 "",
                                 "",
                                 "test beta_fails ... <red>FAILED</>\n",
                                 "test beta_fails ... <red>FAILED</>\n"
                                 "test alpha_passes ... <green>ok</>\n",
                             }));
}

// The head gains " - should panic" when the mode is must_fail or must_fail_with and the case is
// not ignored. For an ignored case the suffix is dropped whatever the mode.
TEST(PrettyForm, ShouldPanicHeadOnlyForCasesThatRunAndMustFail) {
    using Mode = runner::ShouldFail::Mode;
    struct Row {
        Mode mode;
        bool ignored;
        std::string_view head;
    };
    const Row rows[] = {
        {Mode::must_pass, false, "test case_x ... "},
        {Mode::must_fail, false, "test case_x - should panic ... "},
        {Mode::must_fail_with, false, "test case_x - should panic ... "},
        {Mode::must_fail, true, "test case_x ... "},
        {Mode::must_fail_with, true, "test case_x ... "},
        {Mode::must_pass, true, "test case_x ... "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.head);
        CaseDescriptor descriptor = named("case_x");
        descriptor.ignored = row.ignored;
        // The text "boom" is set for every mode, must_pass included, and appears in none of the
        // heads. The mode and the ignored flag decide the suffix, not the presence of a text.
        descriptor.should_fail = {row.mode, "boom"};
        selftest::MemoryTarget one_out;
        PrettyForm one(one_out, false, std::nullopt);
        ASSERT_FALSE(one.case_start(descriptor));
        EXPECT_EQ(one_out.text(), row.head);

        // No case_start comes before this completion, so the head has to be built from the
        // completed case's descriptor and must equal the one-worker head. The outcome is passed
        // even in the ignored rows, which shows that the suffix follows the descriptor's flag and
        // not the outcome.
        selftest::MemoryTarget several_out;
        PrettyForm several(several_out, true, std::nullopt);
        ASSERT_FALSE(several.case_completed(completed(descriptor, Kind::passed), RunTally{}));
        EXPECT_EQ(several_out.text(), std::string(row.head) + "<green>ok</>\n");
    }
}

TEST(PrettyForm, EachOutcomeHasItsWordAndColour) {
    CaseDescriptor ignored = named("case_x");
    ignored.ignored = true;
    // Copied after the flag is set, so this descriptor is ignored too and differs in its reason
    // alone.
    CaseDescriptor ignored_with_reason = ignored;
    ignored_with_reason.ignore_reason = "needs the network";
    const CaseDescriptor plain = named("case_x");
    struct Row {
        // A reference, so the descriptors above must stay alive as long as the rows do.
        const CaseDescriptor& descriptor;
        Kind kind;
        std::string_view line;
    };
    // The word and its colour follow the outcome kind, but the reason after "ignored" is read from
    // the descriptor. An over-time failure names its cause inside the red tags.
    const Row rows[] = {
        {plain, Kind::passed, "test case_x ... <green>ok</>\n"},
        {plain, Kind::failed, "test case_x ... <red>FAILED</>\n"},
        // The message belongs to the failures block, never to the case line.
        {plain, Kind::failed_with_message, "test case_x ... <red>FAILED</>\n"},
        {ignored, Kind::ignored, "test case_x ... <yellow>ignored</>\n"},
        {ignored_with_reason, Kind::ignored,
         "test case_x ... <yellow>ignored, needs the network</>\n"},
        {plain, Kind::over_time_limit, "test case_x ... <red>FAILED (time limit exceeded)</>\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Both modes must end with the same line, although one writes it in two parts and the
        // other in one.
        for (const bool several_workers : {false, true}) {
            selftest::MemoryTarget out;
            PrettyForm form(out, several_workers, std::nullopt);
            ASSERT_FALSE(form.case_start(row.descriptor));
            // The 7 ms passed here show up in no row, because the form was built without time
            // options.
            ASSERT_FALSE(form.case_completed(
                completed(row.descriptor, row.kind, milliseconds(7), "did not panic"), RunTally{}));
            EXPECT_EQ(out.text(), row.line);
        }
    }
}

// The colour is chosen from the exact time, the text from the time rounded to three decimals. The
// same text can thus have two colours: 999'999'999 ns and 1000 ms both show 1.000s, the first in
// yellow and the second in red.
TEST(PrettyForm, TimeAnnotationIsColouredByTheThresholdsOfTheCaseKind) {
    runner::TimeOptions options;
    // Each pair is the time that turns yellow, then the time that turns red, both inclusive: a
    // unit case is yellow at exactly 50 ms and red at exactly 100 ms. The pairs differ, so reading
    // the wrong one fails a row: 250 ms is yellow for a documentation example, but would be red
    // for a unit case and plain for an integration case.
    options.unit = {milliseconds(50), milliseconds(100)};
    options.integration = {milliseconds(500), milliseconds(1000)};
    options.doc = {milliseconds(200), milliseconds(300)};
    using runner::CaseKind;
    struct Row {
        CaseKind kind;
        nanoseconds elapsed;
        std::string_view annotation;
    };
    // Rounding goes to the nearest millisecond: 12'345'678 ns gives 0.012s, 12'500'001 ns gives
    // 0.013s and 61'234'600'000 ns gives 61.235s. A time of zero is still printed.
    const Row rows[] = {
        {CaseKind::integration, nanoseconds(0), " <0.000s>"},
        {CaseKind::integration, nanoseconds(12'345'678), " <0.012s>"},
        {CaseKind::integration, nanoseconds(12'500'001), " <0.013s>"},
        // Shown rounded up to the warn time, yet still below it.
        {CaseKind::integration, nanoseconds(499'999'999), " <0.500s>"},
        {CaseKind::integration, milliseconds(500), "<yellow> <0.500s></>"},
        {CaseKind::integration, nanoseconds(999'999'999), "<yellow> <1.000s></>"},
        {CaseKind::integration, milliseconds(1000), "<red> <1.000s></>"},
        {CaseKind::integration, nanoseconds(61'234'600'000), "<red> <61.235s></>"},
        {CaseKind::unit, nanoseconds(49'999'999), " <0.050s>"},
        {CaseKind::unit, milliseconds(50), "<yellow> <0.050s></>"},
        {CaseKind::unit, milliseconds(99), "<yellow> <0.099s></>"},
        {CaseKind::unit, milliseconds(100), "<red> <0.100s></>"},
        {CaseKind::documentation_example, milliseconds(199), " <0.199s>"},
        {CaseKind::documentation_example, milliseconds(250), "<yellow> <0.250s></>"},
        {CaseKind::documentation_example, milliseconds(300), "<red> <0.300s></>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.annotation);
        CaseDescriptor descriptor = named("case_x");
        descriptor.kind = row.kind;
        selftest::MemoryTarget out;
        // With several workers, case_completed writes the whole line by itself, so no case_start
        // is needed before it.
        PrettyForm form(out, true, options);
        ASSERT_FALSE(
            form.case_completed(completed(descriptor, Kind::failed, row.elapsed), RunTally{}));
        // The annotation follows the closing tag of the word. Its leading space lies inside the
        // colour tags when the time is coloured.
        EXPECT_EQ(out.text(),
                  "test case_x ... <red>FAILED</>" + std::string(row.annotation) + "\n");
    }

    // No annotation without a time, nor without the time options.
    selftest::MemoryTarget untimed;
    PrettyForm with_options(untimed, true, options);
    ASSERT_FALSE(with_options.case_completed(completed(ALPHA, Kind::passed), RunTally{}));
    selftest::MemoryTarget no_options;
    PrettyForm without_options(no_options, true, std::nullopt);
    ASSERT_FALSE(without_options.case_completed(
        completed(ALPHA, Kind::passed, milliseconds(2000)), RunTally{}));
    EXPECT_EQ(untimed.text(), "test alpha_passes ... <green>ok</>\n");
    EXPECT_EQ(no_options.text(), "test alpha_passes ... <green>ok</>\n");
}

// The notice replaces nothing: ALPHA is reported as slow and still gets its own result line when
// it completes.
TEST(PrettyForm, SlowCaseNoticeIsALineOfItsOwn) {
    selftest::MemoryTarget out;
    PrettyForm form(out, true, std::nullopt);
    ASSERT_FALSE(form.run_start(2, std::nullopt));
    ASSERT_FALSE(form.case_start(ALPHA));
    ASSERT_FALSE(form.case_start(BETA));
    ASSERT_FALSE(form.slow_case(ALPHA));
    ASSERT_FALSE(form.case_completed(completed(BETA, Kind::failed), RunTally{}));
    // GAMMA was never started on this form, and its notice is written all the same, so slow_case
    // needs no earlier case_start.
    ASSERT_FALSE(form.slow_case(GAMMA));
    ASSERT_FALSE(form.case_completed(completed(ALPHA, Kind::passed), RunTally{}));
    EXPECT_EQ(out.text(), "\n"
                          "running 2 tests\n"
                          "test alpha_passes has been running for over 60 seconds\n"
                          "test beta_fails ... <red>FAILED</>\n"
                          "test gamma_fails_too has been running for over 60 seconds\n"
                          "test alpha_passes ... <green>ok</>\n");
}

TEST(PrettyForm, FinishWritesTheBlocksThatApply) {
    // These names separate byte order from dictionary order. 'Z' is 0x5a, '_' is 0x5f and 'b' is
    // 0x62, so the sorted list runs Zed, a_b, ab, zeta_prints and then the accented name, whose
    // first byte is 0xc3.
    const CaseDescriptor zeta = named("zeta_prints");
    const CaseDescriptor a_b = named("a_b");
    const CaseDescriptor upper = named("Zed");
    const CaseDescriptor ab = named("ab");
    // The literal is split because a hex escape takes in every hex digit that follows; unsplit,
    // the c of "cole" would become part of \xa9.
    const CaseDescriptor accented = named("\xc3\xa9" "cole");  // sorts after every ASCII name
    struct Row {
        std::string_view label;
        bool show_output;
        std::vector<TalliedCase> successes;
        std::vector<TalliedCase> failures;
        std::vector<TalliedCase> time_failures;
        std::string expected;
    };
    // A case without output gets no stdout header but is still named in the list, as a_b is in the
    // first row. When no case of a block has output, its two headings stand with one blank line
    // between them.
    const Row rows[] = {
        {"successes shown in completion order, names sorted by bytes",
         true,
         {{&zeta, "hi \xc3\xa9\n"}, {&a_b, ""}, {&accented, ""}, {&upper, "x\xfe"}, {&ab, "ok"}},
         {},
         {},
         "\n"
         "successes:\n"
         "\n"
         "---- zeta_prints stdout ----\n"
         "hi \xc3\xa9\n"
         "\n"
         "---- Zed stdout ----\n"
         "x\xef\xbf\xbd\n"
         "---- ab stdout ----\n"
         "ok\n"
         "\n"
         "successes:\n"
         "    Zed\n"
         "    a_b\n"
         "    ab\n"
         "    zeta_prints\n"
         "    \xc3\xa9" "cole\n"
         "\n"
         "test result: <green>ok</>. 5 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
         "finished in 1.50s\n"
         "\n"},
        {"successes without any output",
         true,
         {{&ALPHA, ""}},
         {},
         {},
         "\n"
         "successes:\n"
         "\n"
         "successes:\n"
         "    alpha_passes\n"
         "\n"
         "test result: <green>ok</>. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
         "finished in 1.50s\n"
         "\n"},
        {"successes not asked for",
         false,
         {{&ALPHA, "printed\n"}},
         {},
         {},
         "\n"
         "test result: <green>ok</>. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
         "finished in 1.50s\n"
         "\n"},
        {"failures, then over-time failures, after the successes",
         true,
         {{&ALPHA, ""}},
         // As the tally keeps a failure with a message: the output, then the note.
         {{&BETA, "some output\nnote: test did not panic as expected"}},
         {{&GAMMA, "slow output"}},
         "\n"
         "successes:\n"
         "\n"
         "successes:\n"
         "    alpha_passes\n"
         "\n"
         "failures:\n"
         "\n"
         "---- beta_fails stdout ----\n"
         "some output\n"
         "note: test did not panic as expected\n"
         "\n"
         "failures:\n"
         "    beta_fails\n"
         "\n"
         "failures (time limit exceeded):\n"
         "\n"
         "---- gamma_fails_too stdout ----\n"
         "slow output\n"
         "\n"
         "failures (time limit exceeded):\n"
         "    gamma_fails_too\n"
         "\n"
         "test result: <red>FAILED</>. 1 passed; 2 failed; 0 ignored; 0 measured; 0 filtered out; "
         "finished in 1.50s\n"
         "\n"},
        {"only over-time failures",
         false,
         {},
         {},
         {{&GAMMA, ""}},
         "\n"
         "failures (time limit exceeded):\n"
         "\n"
         "failures (time limit exceeded):\n"
         "    gamma_fails_too\n"
         "\n"
         "test result: <red>FAILED</>. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
         "finished in 1.50s\n"
         "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        RunTally tally;
        // This flag governs the successes block alone; the last row has it off and still gets its
        // block of over-time failures.
        tally.show_output = row.show_output;
        tally.successes = row.successes;
        tally.failures = row.failures;
        tally.time_failures = row.time_failures;
        tally.passed = row.successes.size();
        // Over-time failures have a list of their own but count as failed: the fourth row gives 1
        // + 1 = 2 failed and, with its one success, a total of 3.
        tally.failed = row.failures.size() + row.time_failures.size();
        tally.total = tally.passed + tally.failed;
        tally.elapsed = milliseconds(1500);
        EXPECT_EQ(finish_text(tally), row.expected);
    }
}

// The first row gives each count a different number, so two swapped counts would show. It also has
// 2 failed with empty failure lists, and no failures block appears: the blocks depend on the
// lists, not on the count.
TEST(PrettyForm, SummaryKeepsEachCountInItsPlace) {
    struct Row {
        // The fields stand in the order in which the result line names them, so a row reads like
        // its expected text.
        std::uint64_t passed, failed, ignored, measured, filtered_out;
        milliseconds elapsed;
        std::string_view line;
    };
    // Seconds are rounded to two decimals and never split into minutes: 6789 ms gives 6.79s, 14 ms
    // gives 0.01s and 123'456 ms gives 123.46s. Ignored cases alone leave the result ok.
    const Row rows[] = {
        {1, 2, 3, 4, 5, milliseconds(6789),
         "\ntest result: <red>FAILED</>. 1 passed; 2 failed; 3 ignored; 4 measured; "
         "5 filtered out; finished in 6.79s\n\n"},
        {0, 0, 7, 0, 0, milliseconds(14),
         "\ntest result: <green>ok</>. 0 passed; 0 failed; 7 ignored; 0 measured; "
         "0 filtered out; finished in 0.01s\n\n"},
        {12, 0, 0, 0, 345, milliseconds(123'456),
         "\ntest result: <green>ok</>. 12 passed; 0 failed; 0 ignored; 0 measured; "
         "345 filtered out; finished in 123.46s\n\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        RunTally tally;
        tally.passed = row.passed;
        tally.failed = row.failed;
        tally.ignored = row.ignored;
        tally.measured = row.measured;
        tally.filtered_out = row.filtered_out;
        // Taken from the tally's own counts, so it has to come after they are set.
        tally.total = tally.counted();
        tally.elapsed = row.elapsed;
        EXPECT_EQ(finish_text(tally), row.line);
    }
}

}  // namespace
