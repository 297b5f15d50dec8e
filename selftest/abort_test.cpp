// A failure raised while another unwinds cannot be caught: the process aborts, and what it
// writes on the way out is the case's captured output, then the report of that failure,
// each told once.
#include <string>

#include <gtest/gtest.h>

#include "platform/path.hpp"
#include "platform/process.hpp"
#include "support/child.hpp"
#include "support/normalised_report.hpp"

namespace {

TEST(UncaughtFailure, WritesTheCaptureThenItsOwnReport) {
    // Reports name the source with the OS's own separator.
    const std::string source = platform::executable_suffix() == ".exe"
                                   ? "selftest\\abort_suite\\abort_suite.cpp"
                                   : "selftest/abort_suite/abort_suite.cpp";
    // A call's column: g++ gives that of the function's own name, clang the start of the
    // qualified name (`runner::fail`).
#if defined(__clang__)
    const std::string first_at = ":20:5:", last_at = ":14:39:";
#else
    const std::string first_at = ":20:17:", last_at = ":14:51:";
#endif
    const std::string first_report =
        "\nthread 'fails_while_failing' (ID) panicked at " + source + first_at + "\n"
        "the first failure\n"
        "note: set the environment variable `PRIMER_TEST_BACKTRACE=1` to show a stack trace\n";
    const std::string last_report =
        "\nthread 'fails_while_failing' (ID) panicked at " + source + last_at + "\n"
        "the guard could not be released\n";
    const struct {
        const char* option;
        std::string stdout_text;
        std::string stderr_text;
    } rows[] = {
        // The last report leaves the capture, where it was written, to follow it.
        {"--color=never", "\nrunning 1 test\nwritten before the failures\n" + first_report, last_report},
        // Without capture each report went to standard error as it was raised.
        {"--no-capture", "\nrunning 1 test\nwritten before the failures\n", first_report + last_report},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.option);
        const selftest::ChildRun run =
            selftest::run_program(selftest::built_program("abort_suite"), {row.option},
                                  {{"PRIMER_TEST_BACKTRACE", std::nullopt}, {"PRIMER_TEST_NOCAPTURE", std::nullopt}});
        // An abort: SIGABRT where the OS has signals, exit code 3 on Windows.
        EXPECT_TRUE(run.status.signal == 6 || (run.status.signal == 0 && run.status.code == 3))
            << platform::describe(run.status);
        EXPECT_EQ(selftest::normalised_report(run.stdout_bytes), row.stdout_text);
        EXPECT_EQ(selftest::normalised_report(run.stderr_bytes), row.stderr_text);
    }
}

}  // namespace
