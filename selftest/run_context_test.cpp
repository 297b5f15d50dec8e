// Two runs in one process keep apart what their failures share within each run: the note
// of the first report, and the failure a thread has in flight.
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/failure_report.hpp"
#include "runner/run_context.hpp"
#include "runner/run_loop.hpp"
#include "support/recording_sink.hpp"

namespace {

std::optional<std::string> no_setting(std::string_view) { return std::nullopt; }

// The failure report with the thread id, which changes from run to run, as "TID".
std::string without_thread_ids(const std::string& text) {
    static const std::regex ID("\nthread '([^']*)' \\([0-9]+\\) panicked at ");
    return std::regex_replace(text, ID, "\nthread '$1' (TID) panicked at ");
}

runner::BodyResult fails() { return std::string("boom"); }

// Runs the one failing case as a case of the run and returns what it wrote.
std::string captured_failure(runner::RunContext& run) {
    runner::install_capture_streams();
    runner::CaseDescriptor descriptor;
    descriptor.name = "fails";
    descriptor.source_file = "selftest/run_context_test.cpp";
    descriptor.start_line = 7;
    descriptor.start_col = 4;
    descriptor.body = fails;
    const std::vector<const runner::CaseDescriptor*> registry = {&descriptor};
    selftest::RecordingSink sink;
    runner::LoopSettings settings;
    settings.run = &run;
    const runner::RunConfig config;
    EXPECT_FALSE(runner::run_cases(config, runner::select_run(config, registry), sink, settings));
    if (sink.done.size() != 1) {
        ADD_FAILURE() << "the case did not complete once";
        return {};
    }
    return without_thread_ids(sink.done[0].captured);
}

TEST(RunContext, EachRunsFirstFailureReportCarriesTheNote) {
    const std::string report =
        "\nthread 'fails' (TID) panicked at selftest/run_context_test.cpp:7:4:\nboom\n";
    const std::string note =
        "note: set the environment variable `PRIMER_TEST_BACKTRACE=1` to show a stack trace\n";
    runner::RunContext first(no_setting);
    runner::RunContext second(no_setting);
    const struct {
        runner::RunContext* run;
        std::string captured;
    } rows[] = {
        {&first, report + note},
        {&second, report + note},
        {&first, report},
        {&second, report},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(captured_failure(*rows[i].run), rows[i].captured) << "row " << i;
    }
}

// Records the failure in flight on its thread as it is destroyed.
struct InFlightWitness {
    const runner::CaseFailure*& seen;
    ~InFlightWitness() { seen = runner::failure_in_flight(); }
};

// The failure in flight on the calling thread, as a thread of the run sees it while it
// unwinds for an exception of its own.
const runner::CaseFailure* in_flight_in(runner::RunContext& run) {
    runner::CaseContext context{.run = &run};
    const runner::CaseScope in_run(context);
    const runner::CaseFailure* seen = nullptr;
    try {
        const InFlightWitness witness{seen};
        throw std::runtime_error("not a failure");
    } catch (const std::runtime_error&) {
    }
    return seen;
}

TEST(RunContext, AFailureIsInFlightInTheRunThatRaisedItAlone) {
    runner::RunContext first(no_setting, true);
    runner::RunContext second(no_setting, true);
    // The report goes to a capture, keeping the test's output clean.
    const auto capture = std::make_shared<runner::CaptureBuffer>();
    {
        runner::CaseContext context{.run = &first, .capture = capture.get()};
        const runner::CaseScope in_first(context);
        try {
            runner::fail("raised in the first run");
        } catch (const runner::CaseFailure&) {
        }
    }
    EXPECT_EQ(in_flight_in(second), nullptr);
    const runner::CaseFailure* in_first = in_flight_in(first);
    ASSERT_NE(in_first, nullptr);
    EXPECT_EQ(in_first->message(), "raised in the first run");
}

}  // namespace
