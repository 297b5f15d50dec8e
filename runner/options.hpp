// The run configuration and the command-line parser that produces it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/case.hpp"
#include "runner/settings.hpp"

namespace runner {

enum class ColourMode { automatic, always, never };
enum class Format { pretty, terse, json, junit };
enum class IgnoredMode { report, include, only };

struct TimeOptions {
    bool error_on_excess = false;
    TimeThresholds unit{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
    TimeThresholds integration{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
    TimeThresholds doc{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

    // The thresholds for a case of this kind.
    TimeThresholds for_kind(CaseKind kind) const;
};

struct RunConfig {
    bool list = false;
    std::vector<std::string> filters;
    bool exact = false;
    std::vector<std::string> skip;
    IgnoredMode ignored_mode = IgnoredMode::report;
    bool exclude_should_fail = false;
    bool run_cases = true;
    bool run_benchmarks = false;
    bool force_in_process = false;
    std::optional<std::string> log_file;
    bool no_capture = false;
    ColourMode colour = ColourMode::automatic;
    Format format = Format::pretty;
    bool show_output = false;
    bool shuffle = false;
    std::optional<std::uint64_t> shuffle_seed;
    std::optional<std::uint64_t> worker_count;
    std::optional<TimeOptions> time_options;
    bool fail_fast = false;
};

// The usage text was asked for.
struct UsageRequest {};

// The command line is wrong: the message goes out as "error: " + message.
struct CommandLineError {
    std::string message;
};

using ParseResult = std::variant<RunConfig, UsageRequest, CommandLineError, SettingFailure>;

// Parses the arguments after the program path, taking defaults from the settings; a
// setting that is not valid text counts as absent.
ParseResult parse_command_line(const std::vector<std::string>& args, const SettingLookup& settings);

// The usage text for the given program path.
std::string usage_text(std::string_view program);

}  // namespace runner
