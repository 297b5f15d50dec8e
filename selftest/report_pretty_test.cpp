#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "runner/report/pretty.hpp"
#include "support/memory_target.hpp"

namespace {

using runner::CaseDescriptor;
using runner::CaseOutcome;
using runner::CompletedCase;
using runner::report::PrettyForm;
using runner::report::RunTally;

CaseDescriptor named(std::string_view name) {
    CaseDescriptor descriptor;
    descriptor.name = name;
    return descriptor;
}

const CaseDescriptor ALPHA = named("alpha_passes");
const CaseDescriptor BETA = named("beta_fails");
const CaseDescriptor GAMMA = named("gamma_fails_too");

TEST(PrettyForm, OneWorkerRunWithFailures) {
    selftest::MemoryTarget out;
    PrettyForm form(out, false, std::nullopt);
    RunTally tally;
    tally.total = 3;
    tally.filtered_out = 4;
    ASSERT_FALSE(form.run_start(3, std::nullopt));
    const auto complete = [&](const CaseDescriptor& descriptor, CaseOutcome::Kind kind,
                              std::string captured) {
        ASSERT_FALSE(form.case_start(descriptor));
        ASSERT_FALSE(form.case_completed(CompletedCase{&descriptor, {kind, {}}, {}, captured}, tally));
        if (kind == CaseOutcome::Kind::passed) {
            ++tally.passed;
            tally.successes.push_back({&descriptor, captured});
        } else {
            ++tally.failed;
            tally.failures.push_back({&descriptor, captured});
        }
    };
    complete(GAMMA, CaseOutcome::Kind::failed, "\nthread 'gamma_fails_too' panicked\nboom\n");
    complete(ALPHA, CaseOutcome::Kind::passed, "");
    complete(BETA, CaseOutcome::Kind::failed, "bad \xff byte");
    tally.elapsed = std::chrono::milliseconds(845);
    bool success = true;
    ASSERT_FALSE(form.run_finish(tally, success));
    EXPECT_FALSE(success);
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

TEST(PrettyForm, EmptyRunAndSingularNoun) {
    for (const auto& [count, line] : {std::pair{0, "\nrunning 0 tests\n"},
                                      std::pair{1, "\nrunning 1 test\n"}}) {
        selftest::MemoryTarget out;
        PrettyForm form(out, false, std::nullopt);
        ASSERT_FALSE(form.run_start(count, std::nullopt));
        EXPECT_EQ(out.text(), line);
    }
    selftest::MemoryTarget out;
    PrettyForm form(out, false, std::nullopt);
    RunTally tally;
    tally.elapsed = std::chrono::milliseconds(4);
    bool success = false;
    ASSERT_FALSE(form.run_finish(tally, success));
    EXPECT_TRUE(success);
    EXPECT_EQ(out.text(), "\ntest result: <green>ok</>. 0 passed; 0 failed; 0 ignored; 0 measured; "
                          "0 filtered out; finished in 0.00s\n\n");
}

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

}  // namespace
