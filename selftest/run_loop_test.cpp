#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/run_loop.hpp"

namespace {

using runner::CaseDescriptor;
using runner::CaseOutcome;

// Records each report event as one line, so order is checked by comparing lists.
class RecordingSink final : public runner::EventSink {
public:
    std::error_code filtered_out(std::uint64_t count) override {
        lines.push_back("filtered out " + std::to_string(count));
        return {};
    }
    std::error_code run_start(std::uint64_t count, std::optional<std::uint64_t>) override {
        lines.push_back("run start " + std::to_string(count));
        return {};
    }
    std::error_code case_start(const CaseDescriptor& descriptor) override {
        lines.push_back("start " + std::string(descriptor.name));
        return {};
    }
    std::error_code slow_case(const CaseDescriptor& descriptor) override {
        lines.push_back("slow " + std::string(descriptor.name));
        return {};
    }
    std::error_code case_completed(runner::CompletedCase completed) override {
        lines.push_back("completed " + std::string(completed.descriptor->name));
        done.push_back(std::move(completed));
        return {};
    }
    std::vector<std::string> lines;
    std::vector<runner::CompletedCase> done;
};

void prints_and_passes() {
    std::cout << "to stdout " << 42 << std::endl;
    std::cerr << "to stderr\n";
}

void fails_a_check() {
    std::cout << "before the check\n";
    runner::check(1 + 1 == 3, "arithmetic is broken");
}

void throws_a_standard_exception() { throw std::runtime_error("not a check"); }

CaseDescriptor make(std::string_view name, runner::CaseBody body) {
    CaseDescriptor descriptor;
    descriptor.name = name;
    descriptor.source_file = "selftest/run_loop_test.cpp";
    descriptor.start_line = 7;
    descriptor.start_col = 4;
    descriptor.body = body;
    return descriptor;
}

const CaseDescriptor PRINTS = make("prints_and_passes", runner::case_thunk<prints_and_passes>);
const CaseDescriptor FAILS = make("fails_a_check", runner::case_thunk<fails_a_check>);
const CaseDescriptor THROWS =
    make("throws_a_standard_exception", runner::case_thunk<throws_a_standard_exception>);
const CaseDescriptor* const REGISTRY[] = {&FAILS, &PRINTS, &THROWS};

TEST(RunLoop, RunsSelectedCasesInOrderWithTheirOutputCaptured) {
    runner::install_capture_streams();
    RecordingSink sink;
    runner::RunConfig config;
    auto selected = runner::select_cases(config, REGISTRY);
    ASSERT_FALSE(runner::run_cases(config, 1, selected, 3, sink));
    EXPECT_EQ(sink.lines,
              (std::vector<std::string>{"filtered out 0", "run start 3", "start fails_a_check",
                                        "completed fails_a_check", "start prints_and_passes",
                                        "completed prints_and_passes",
                                        "start throws_a_standard_exception",
                                        "completed throws_a_standard_exception"}));
    ASSERT_EQ(sink.done.size(), 3u);

    EXPECT_EQ(sink.done[0].outcome.kind, CaseOutcome::Kind::failed);
    // The report names the case's thread and the line of the check in this file.
    EXPECT_TRUE(std::regex_search(
        sink.done[0].captured,
        std::regex("^before the check\n\nthread 'fails_a_check' \\([0-9]+\\) panicked at "
                   "selftest/run_loop_test\\.cpp:[0-9]+:[0-9]+:\narithmetic is broken\n")))
        << sink.done[0].captured;

    EXPECT_EQ(sink.done[1].outcome.kind, CaseOutcome::Kind::passed);
    EXPECT_EQ(sink.done[1].captured, "to stdout 42\nto stderr\n");

    EXPECT_EQ(sink.done[2].outcome.kind, CaseOutcome::Kind::failed);
    EXPECT_TRUE(std::regex_search(
        sink.done[2].captured,
        std::regex("^\nthread 'throws_a_standard_exception' \\([0-9]+\\) panicked at "
                   "selftest/run_loop_test\\.cpp:7:4:\nnot a check\n")))
        << sink.done[2].captured;
}

TEST(RunLoop, FiltersSelectBySubstringInRegistryOrder) {
    RecordingSink sink;
    runner::RunConfig config;
    config.filters = {"throws", "prints"};
    auto selected = runner::select_cases(config, REGISTRY);
    ASSERT_FALSE(runner::run_cases(config, 1, selected, 3, sink));
    EXPECT_EQ(sink.lines, (std::vector<std::string>{
                              "filtered out 1", "run start 2", "start prints_and_passes",
                              "completed prints_and_passes", "start throws_a_standard_exception",
                              "completed throws_a_standard_exception"}));
}

TEST(FailureReport, OnlyTheFirstOfTheProcessCarriesTheNote) {
    auto capture = std::make_shared<runner::CaptureBuffer>();
    runner::set_thread_capture(capture);
    runner::write_failure_report("one", "f.cpp", 1, 2);
    runner::write_failure_report("two", "f.cpp", 3, 4);
    runner::set_thread_capture(nullptr);
    const std::string text = capture->take();
    // An earlier test in this process may already have written the first report.
    const std::string note = "note: set the environment variable `PRIMER_TEST_BACKTRACE=1` to show a stack trace\n";
    const auto first_note = text.find(note);
    EXPECT_EQ(text.find(note, first_note == std::string::npos ? 0 : first_note + 1), std::string::npos);
    EXPECT_TRUE(text.ends_with("panicked at f.cpp:3:4:\ntwo\n")) << text;
}

}  // namespace
