// The normaliser the end-to-end tests compare whole reports with: it must make placeholders
// of exactly what differs between runs, and leave everything else, malformed times and
// heads too, as it was, or a faulty report could pass.

#include <string>

#include <gtest/gtest.h>

#include "support/normalised_report.hpp"
#include "support/report_text.hpp"

namespace {

using selftest::normalised_report;
using selftest::SUITE_SOURCE;

TEST(NormalisedReport, ReplacesWhatDiffersBetweenRunsAndNothingElse) {
    struct Row {
        std::string text;
        std::string normalised;
    };
    const Row rows[] = {
        // Failure heads.
        {"thread 'a_case' (12345) panicked at " + SUITE_SOURCE + ":221:5:",
         "thread 'a_case' (ID) panicked at " + SUITE_SOURCE + ":L:C:"},
        {"thread 'a_case' (7) panicked at selftest/other.cpp:20:17:",
         "thread 'a_case' (ID) panicked at selftest/other.cpp:20:17:"},
        {"thread 'a_case' (7) panicked at " + SUITE_SOURCE + ":221:5: more",
         "thread 'a_case' (ID) panicked at " + SUITE_SOURCE + ":221:5: more"},
        {"thread 'a_case' (7) panicked at " + SUITE_SOURCE + ":221:",
         "thread 'a_case' (ID) panicked at " + SUITE_SOURCE + ":221:"},
        {"thread 'a_case' (main) panicked at " + SUITE_SOURCE + ":1:2:",
         "thread 'a_case' (main) panicked at " + SUITE_SOURCE + ":1:2:"},
        {"thread 'a_case' () panicked at x", "thread 'a_case' () panicked at x"},
        {" thread 'a_case' (7) panicked at x", " thread 'a_case' (7) panicked at x"},
        {"thread 'a_case' (7) stopped", "thread 'a_case' (7) stopped"},
        // Run times, case times and JSON times.
        {"test result: ok. 7 passed; finished in 0.25s", "test result: ok. 7 passed; finished in Ns"},
        {"finished in 12.003s\n", "finished in Ns\n"},
        {"finished in 1s", "finished in 1s"},
        {"finished in .5s", "finished in .5s"},
        {"finished in 0.5", "finished in 0.5"},
        {"test a ... ok <0.040s>", "test a ... ok <T>"},
        {"ok a <1.5s>\nok b <0.000s>\n", "ok a <T>\nok b <T>\n"},
        {"ok a <0.040>", "ok a <0.040>"},
        {"ok a<0.040s>", "ok a<0.040s>"},
        {R"({ "exec_time": 0.052073 })", R"({ "exec_time": N })"},
        {R"({ "exec_time": 2, "x": 1 })", R"({ "exec_time": N, "x": 1 })"},
        {R"({ "exec_time": "0.5" })", R"({ "exec_time": "0.5" })"},
        // Line ends stay as they are, with or without a last one.
        {"\n\nthread 'x' (1) panicked at a:1:2:\n", "\n\nthread 'x' (ID) panicked at a:1:2:\n"},
        {"", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(normalised_report(row.text), row.normalised) << testing::PrintToString(row.text);
    }
}

}  // namespace
