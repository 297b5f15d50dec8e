// The log file's line for each outcome of a completed case, with and without its time.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "runner/report/log_file.hpp"
#include "support/descriptors.hpp"

namespace {

using runner::CaseDescriptor;
using runner::CompletedCase;
using Kind = runner::CaseOutcome::Kind;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The three descriptors share one name, so the expected lines differ just by outcome, reason and
// time. They live at namespace scope because the table rows hold pointers to them.
const CaseDescriptor PLAIN = selftest::named("case_x");
const CaseDescriptor IGNORED = selftest::ignored(selftest::named("case_x"), std::nullopt);
const CaseDescriptor IGNORED_WHY = selftest::ignored(selftest::named("case_x"), "needs a network");

TEST(LogFile, EachOutcomeHasItsLine) {
    // The reason of an ignored case comes from its descriptor, while a failure's text comes from
    // the outcome's message. The time is given in seconds with three decimals, rounded: 999'999 ns
    // is 0.000999999 s and prints as `0.001s`. Sixty-one seconds stay `61.000s`, with no minutes.
    // Whether a time is printed depends on its presence and not its value, so zero still gives
    // `<0.000s>`.
    const struct {
        const CaseDescriptor* descriptor;
        Kind kind;
        std::string message;
        std::optional<nanoseconds> elapsed;
        std::string line;
    } rows[] = {
        {&PLAIN, Kind::passed, "", std::nullopt, "ok case_x\n"},
        {&PLAIN, Kind::passed, "", milliseconds(1234), "ok case_x <1.234s>\n"},
        {&PLAIN, Kind::failed, "", std::nullopt, "failed case_x\n"},
        {&PLAIN, Kind::failed, "", nanoseconds(999'999), "failed case_x <0.001s>\n"},
        // The message as the case gave it, however many lines it has.
        {&PLAIN, Kind::failed_with_message, "test did not panic as expected", std::nullopt,
         "failed: test did not panic as expected case_x\n"},
        {&PLAIN, Kind::failed_with_message, "panic did not contain expected string\n  \"boom\"",
         milliseconds(20), "failed: panic did not contain expected string\n  \"boom\" case_x <0.020s>\n"},
        {&IGNORED, Kind::ignored, "", std::nullopt, "ignored case_x\n"},
        {&IGNORED_WHY, Kind::ignored, "", std::nullopt, "ignored: needs a network case_x\n"},
        {&IGNORED_WHY, Kind::ignored, "", nanoseconds(0), "ignored: needs a network case_x <0.000s>\n"},
        {&PLAIN, Kind::over_time_limit, "", std::chrono::seconds(61),
         "failed (time limit exceeded) case_x <61.000s>\n"},
        {&PLAIN, Kind::over_time_limit, "", std::nullopt, "failed (time limit exceeded) case_x\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // The last member holds captured output. It appears in none of the expected lines, so the
        // log line must leave it out.
        const CompletedCase completed{row.descriptor, {row.kind, row.message}, row.elapsed, "captured"};
        EXPECT_EQ(runner::report::log_line(completed), row.line);
    }
}

}  // namespace
