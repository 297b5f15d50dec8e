// Running `brask hook-check` once inside the calling case's sandbox.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "runner/settings.hpp"
#include "runner/source_location.hpp"

namespace primer {

// What one tool run left: its exit status and its complete output bytes.
struct RunResult {
    platform::ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

using ExtraEnv = std::vector<std::pair<std::string, std::string>>;

// Runs `brask hook-check` with home as its home, state root and plugin root, the payload
// as its whole standard input and the extra variables on top, and waits for it. Fails
// the case when the tool cannot be found, started or (with PRIMER_TOOL_TIMEOUT) finished.
RunResult run_hook_check(const std::filesystem::path& home, std::string_view payload,
                         const ExtraEnv& extra_env = {},
                         runner::SourceLocation where = runner::SourceLocation::current());

inline constexpr std::string_view TOOL_TIMEOUT_SETTING = "PRIMER_TOOL_TIMEOUT";

// The bound on one tool run, in whole seconds: PRIMER_TOOL_TIMEOUT, nothing when it is unset
// or empty; fails at where when it is not a positive whole number of seconds.
runner::SettingResult<std::optional<std::chrono::milliseconds>> tool_timeout(
    runner::SourceLocation where = runner::SourceLocation::current());

inline constexpr std::string_view TOOL_OUTPUT_MAX_SETTING = "PRIMER_TOOL_OUTPUT_MAX_BYTES";
inline constexpr std::uint64_t DEFAULT_TOOL_OUTPUT_MAX_BYTES = 128 * 1024 * 1024;

// The most bytes the suite takes from the tool: of its stdout, of its stderr, and of the
// sentinel file. PRIMER_TOOL_OUTPUT_MAX_BYTES, else the default; fails at where when the
// setting is not a number.
runner::SettingResult<std::uint64_t> tool_output_max_bytes(
    runner::SourceLocation where = runner::SourceLocation::current());

// Looks at the suite's own settings before a run, so one that cannot be used stops it.
void check_settings();

// The exit status rendered for a failure message.
std::string status_form(const platform::ExitStatus& status);

// The exit-status check in its plain form: fails with "exit non-zero: " and the status.
void check_exit_status(const RunResult& run,
                       runner::SourceLocation where = runner::SourceLocation::current());

// Where the tool under test is, as an absolute path: PRIMER_BIN_brask (taken relative to the
// working directory when it is not absolute), else `brask` beside the suite. Fails the case
// when neither exists or the path is not a regular file.
std::filesystem::path locate_tool(runner::SourceLocation where = runner::SourceLocation::current());

}  // namespace primer
