/*
 * Checks how a run tally sorts finished cases. Each row of one table feeds its completed cases to
 * a fresh tally, then compares the counters, the lists and the overall verdict with what the row
 * expects. The lists are turned into plain strings first, so that they can be written in the table
 * and compared whole.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/report/tally.hpp"
#include "support/descriptors.hpp"

namespace {

using runner::CaseDescriptor;
using runner::CompletedCase;
using runner::report::RunTally;
using runner::report::TalliedCase;
using Kind = runner::CaseOutcome::Kind;

// The rows refer to these by address, so they live at namespace scope and outlast each tally that
// is built from them.
const CaseDescriptor PASSES = selftest::named("passes");
const CaseDescriptor FAILS = selftest::named("fails");
const CaseDescriptor NOTED = selftest::named("fails_with_note");
const CaseDescriptor SKIPPED = selftest::named("skipped");
const CaseDescriptor LATE = selftest::named("late");

// A list of the tally as "name: output" lines.
std::vector<std::string> lines(const std::vector<TalliedCase>& cases) {
    std::vector<std::string> out;
    for (const TalliedCase& c : cases) out.push_back(std::string(c.descriptor->name) + ": " + c.output);
    return out;
}

TEST(RunTally, CountsEachOutcomeAndKeepsItsOutputInTheListOfItsKind) {
    const struct {
        const char* what;
        std::vector<CompletedCase> completed;
        // A case over the time limit counts as failed here although its output goes to
        // time_failures and not to failures: the last row expects counts of 1, 1, 0 with an empty
        // failures list.
        std::vector<std::uint64_t> counts;  // passed, failed, ignored
        std::vector<std::string> successes, failures, ignores, time_failures;
        bool succeeded;
    } rows[] = {
        {"nothing ran", {}, {0, 0, 0}, {}, {}, {}, {}, true},
        {"a pass and an ignored case",
         {{&PASSES, {Kind::passed, {}}, std::nullopt, "out\n"}, {&SKIPPED, {Kind::ignored, {}}, std::nullopt, ""}},
         {1, 0, 1}, {"passes: out\n"}, {}, {"skipped: "}, {}, true},
        {"a failure",
         {{&FAILS, {Kind::failed, {}}, std::nullopt, "boom\n"}}, {0, 1, 0}, {}, {"fails: boom\n"}, {}, {}, false},
        {"a failure with a message gets it as a note after its output",
         {{&NOTED, {Kind::failed_with_message, "test did not panic"}, std::nullopt, "out\n"}},
         {0, 1, 0}, {}, {"fails_with_note: out\nnote: test did not panic"}, {}, {}, false},
        {"over the time limit is a failure of its own list",
         {{&LATE, {Kind::over_time_limit, {}}, std::nullopt, "slow\n"}, {&PASSES, {Kind::passed, {}}, std::nullopt, ""}},
         {1, 1, 0}, {"passes: "}, {}, {}, {"late: slow\n"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RunTally tally;
        for (const CompletedCase& completed : row.completed) tally.count(completed);
        EXPECT_EQ((std::vector<std::uint64_t>{tally.passed, tally.failed, tally.ignored}), row.counts);
        // Each completed case must be counted exactly once, whatever its kind.
        EXPECT_EQ(tally.counted(), row.completed.size());
        EXPECT_EQ(lines(tally.successes), row.successes);
        EXPECT_EQ(lines(tally.failures), row.failures);
        EXPECT_EQ(lines(tally.ignores), row.ignores);
        EXPECT_EQ(lines(tally.time_failures), row.time_failures);
        // An empty run and a run with ignored cases still succeed; a failure or an overrun does
        // not.
        EXPECT_EQ(tally.succeeded(), row.succeeded);
    }
}

}  // namespace
