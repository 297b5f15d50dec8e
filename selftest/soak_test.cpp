// Many case frames and tool runs in a row, passing and failing, leave nothing behind:
// no open descriptor or handle, no unreaped child, no case home.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/testing.hpp"
#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "support/child.hpp"
#include "tests/primer_first_run/hook_check.hpp"
#include "tests/primer_first_run/sandbox.hpp"

namespace {

// Sets variables for the test's length and puts the old values back.
class ScopedVariables {
public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        saved_.emplace_back(name, platform::get_env(name));
        if (value) {
            platform::set_env(name, *value);
        } else {
            platform::remove_env(name);
        }
    }
    ~ScopedVariables() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                platform::set_env(it->first, *it->second);
            } else {
                platform::remove_env(it->first);
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One case: its frame, one tool run, and a failing check every other time.
void one_case(int round) {
    primer::CaseFrame frame;
    const primer::RunResult run = primer::run_hook_check(frame.tmp.path(), R"({"session_id":"soak"})");
    primer::check_exit_status(run);
    runner::check(round % 2 == 0, "every other case fails");
}

TEST(Soak, HundredsOfCasesLeaveNothingBehind) {
    selftest::ScratchDirectory tmp;
    ScopedVariables variables;
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) variables.set(name, tmp.text());
    variables.set("PRIMER_BIN_brask", platform::utf8_of(selftest::built_program("fault_tool")));
    variables.set("FAULT_TOOL", std::nullopt);
    variables.set("PRIMER_TOOL_TIMEOUT", "60");
    variables.set("PRIMER_TOOL_RUNNER", std::nullopt);
    const auto capture = std::make_shared<runner::CaptureBuffer>();
    runner::set_thread_capture(capture);  // the failure reports stay out of the test's output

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
    runner::set_thread_capture(nullptr);

    EXPECT_EQ(failures, 100);
    EXPECT_EQ(platform::open_handle_count(), handles_before);
    EXPECT_FALSE(platform::has_unreaped_children());
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

}  // namespace
