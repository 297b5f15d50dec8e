// Many case frames and tool runs in a row, passing and failing, leave nothing behind:
// no open descriptor or handle, no unreaped child, no case home.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/path.hpp"
#include "platform/testing.hpp"
#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/run_context.hpp"
#include "support/child.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_directory.hpp"
#include "tests/primer_first_run/hook_check.hpp"
#include "tests/primer_first_run/sandbox.hpp"

namespace {

// One case: its frame, one tool run, and a failing check every other time.
void one_case(int round) {
    primer::CaseFrame frame;
    const primer::ToolRun run = primer::run_hook_check(frame.tmp.path(), R"({"session_id":"soak"})");
    primer::check_exit_status(run);
    runner::check(round % 2 == 0, "every other case fails");
}

TEST(Soak, HundredsOfCasesLeaveNothingBehind) {
    selftest::ScratchDirectory tmp;
    selftest::ScopedEnv variables(selftest::temporary_directory_changes(tmp.text()));
    variables.set("PRIMER_BIN_brask", platform::utf8_of(selftest::built_program("fault_tool")));
    variables.set("FAULT_TOOL", std::nullopt);
    variables.set("PRIMER_TOOL_TIMEOUT", "60");
    variables.set("PRIMER_TOOL_RUNNER", std::nullopt);
    primer::take_tool_settings();
    const auto capture = std::make_shared<runner::CaptureBuffer>();
    runner::RunContext run;
    // As cases of a run of the test's own; the failure reports stay out of the test's output.
    runner::CaseContext context{.run = &run, .capture = capture.get()};
    std::optional<runner::CaseScope> in_case(std::in_place, context);

    one_case(0);  // the first run sets up what lives for the whole process
    const std::size_t handles_before = platform::open_handle_count();
    int failures = 0;
    for (int round = 1; round <= 200; ++round) {
        try {
            one_case(round);
        } catch (const runner::CaseFailure&) {
            ++failures;
        }
    }
    in_case.reset();

    EXPECT_EQ(failures, 100);
    EXPECT_EQ(platform::open_handle_count(), handles_before);
    EXPECT_FALSE(platform::has_unreaped_children());
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

}  // namespace
