// The settings of the tool under test: which tool, through which command, for how long and
// with how much output, read through one lookup into one value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runner/settings.hpp"
#include "runner/source_location.hpp"

namespace primer {

inline constexpr std::string_view TOOL_NAME = "brask";
inline constexpr std::string_view BIN_PREFIX = "PRIMER_BIN_";
inline constexpr std::string_view TOOL_VARIABLE = "PRIMER_BIN_brask";
inline constexpr std::string_view RUNNER_VARIABLE = "PRIMER_TOOL_RUNNER";
inline constexpr std::string_view TOOL_TIMEOUT_SETTING = "PRIMER_TOOL_TIMEOUT";
inline constexpr std::string_view TOOL_OUTPUT_MAX_SETTING = "PRIMER_TOOL_OUTPUT_MAX_BYTES";
inline constexpr std::uint64_t DEFAULT_TOOL_OUTPUT_MAX_BYTES = 128 * 1024 * 1024;

// What the tool settings said when they were read; a value, so a call keeps nothing else.
struct ToolSettings {
    std::optional<std::string> tool_path;  // PRIMER_BIN_brask as given, whatever its bytes
    std::optional<std::string> runner;     // PRIMER_TOOL_RUNNER; empty means none
    std::optional<std::chrono::milliseconds> timeout;
    std::uint64_t output_max_bytes = DEFAULT_TOOL_OUTPUT_MAX_BYTES;  // of stdout, of stderr, of the sentinel
};

// The bound on one tool run, in whole seconds: PRIMER_TOOL_TIMEOUT, nothing when it is unset
// or empty; fails at where when it is not a positive whole number of seconds.
runner::SettingResult<std::optional<std::chrono::milliseconds>> timeout_of(
    const runner::SettingLookup& settings, runner::SourceLocation where = runner::SourceLocation::current());

// The most bytes the suite takes from the tool: PRIMER_TOOL_OUTPUT_MAX_BYTES, else the
// default; fails at where when the setting is not a number.
runner::SettingResult<std::uint64_t> output_max_bytes_of(
    const runner::SettingLookup& settings, runner::SourceLocation where = runner::SourceLocation::current());

// The tool's path and runner command as set (neither is checked here: the tool is found
// afresh at each run), with the timeout and cap given.
ToolSettings tool_settings_with(const runner::SettingLookup& settings,
                                std::optional<std::chrono::milliseconds> timeout,
                                std::uint64_t output_max_bytes);

// All four settings; raises at where the first that cannot be used.
ToolSettings read_tool_settings(const runner::SettingLookup& settings,
                                runner::SourceLocation where = runner::SourceLocation::current());

}  // namespace primer
