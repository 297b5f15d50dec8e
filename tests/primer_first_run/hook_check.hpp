// Running `brask hook-check` once inside the calling case's sandbox, with the tool settings
// the run took when it started.
#pragma once

#include <filesystem>
#include <string_view>

#include "runner/source_location.hpp"
#include "tests/primer_first_run/tool_command.hpp"
#include "tests/primer_first_run/tool_location.hpp"
#include "tests/primer_first_run/tool_settings.hpp"
#include "tests/primer_first_run/tool_verdict.hpp"

namespace primer {

// Reads the tool settings of this process's environment once, for the cases of the run
// about to start: a setting that cannot be used stops the run here. Called on the main
// thread before any case starts (the suite's settings check), or by a test before its calls.
void take_tool_settings();

// The tool settings the run took; taking none before asking is our bug.
const ToolSettings& run_tool_settings(runner::SourceLocation where = runner::SourceLocation::current());

// Finds the tool, runs `brask hook-check` with home as its home, state root and plugin root,
// the payload as its whole standard input and the extra variables on top, and waits for it.
// Fails the case when the tool cannot be found, started or (with a timeout) finished, or
// writes past the output cap. Keeps nothing between calls.
ToolRun run_hook_check(const ToolSettings& settings, const std::filesystem::path& home,
                       std::string_view payload, const ExtraEnv& extra_env = {},
                       runner::SourceLocation where = runner::SourceLocation::current());

// The same with the settings the run took.
ToolRun run_hook_check(const std::filesystem::path& home, std::string_view payload,
                       const ExtraEnv& extra_env = {},
                       runner::SourceLocation where = runner::SourceLocation::current());

}  // namespace primer
