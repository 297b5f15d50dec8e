// Judging one finished tool run: what fails the case, and what it hands back.
#pragma once

#include <string>
#include <system_error>

#include "platform/process.hpp"
#include "runner/source_location.hpp"
#include "tests/primer_first_run/tool_settings.hpp"

namespace primer {

// What one tool run left: its exit status and its complete output bytes.
struct ToolRun {
    platform::ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// For a run of request that run_child refused with error: leaves the case when the run's
// stop ended it, else fails it naming what could not be started.
[[noreturn]] void fail_unrun(const platform::ChildSpec& request, std::error_code error,
                             runner::SourceLocation where);

// A finished run judged: fails the case when the tool outlived the settings' timeout or
// went past their output cap; else the tool's run.
ToolRun judge_tool_run(const ToolSettings& settings, platform::ChildResult child,
                       runner::SourceLocation where);

// The exit status rendered for a failure message.
std::string status_form(const platform::ExitStatus& status);

// The exit-status check in its plain form: fails with "exit non-zero: " and the status.
void check_exit_status(const ToolRun& run, runner::SourceLocation where = runner::SourceLocation::current());

}  // namespace primer
