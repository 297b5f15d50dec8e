// The run configuration and the command-line parser that produces it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include "runner/source_location.hpp"
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/case.hpp"

namespace runner {

// The environment settings the runner reads.
inline constexpr std::string_view SETTING_THREADS = "PRIMER_TEST_THREADS";
inline constexpr std::string_view SETTING_NOCAPTURE = "PRIMER_TEST_NOCAPTURE";
inline constexpr std::string_view SETTING_SHUFFLE = "PRIMER_TEST_SHUFFLE";
inline constexpr std::string_view SETTING_SHUFFLE_SEED = "PRIMER_TEST_SHUFFLE_SEED";
inline constexpr std::string_view SETTING_TIME_UNIT = "PRIMER_TEST_TIME_UNIT";
inline constexpr std::string_view SETTING_TIME_INTEGRATION = "PRIMER_TEST_TIME_INTEGRATION";
inline constexpr std::string_view SETTING_TIME_DOC = "PRIMER_TEST_TIME_DOC";
inline constexpr std::string_view SETTING_STACK_SIZE = "PRIMER_TEST_STACK_SIZE";
inline constexpr std::string_view SETTING_BACKTRACE = "PRIMER_TEST_BACKTRACE";
inline constexpr std::string_view SETTING_UNSTABLE = "PRIMER_TEST_UNSTABLE";

enum class ColourMode { automatic, always, never };
enum class Format { pretty, terse, json, junit };
enum class IgnoredMode { report, include, only };

// When a case's time is worth a warning, and when it is too long.
struct TimeThresholds {
    std::chrono::milliseconds warn;
    std::chrono::milliseconds critical;
};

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

// A setting holds a value the runner cannot use: reported as a failure of thread 'main'.
struct SettingFailure {
    std::string message;
    SourceLocation where;
};

using ParseResult = std::variant<RunConfig, UsageRequest, CommandLineError, SettingFailure>;

// Reads one environment setting: its value when set and valid text, else nothing.
using SettingLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Parses the arguments after the program path, taking defaults from the settings.
ParseResult parse_command_line(const std::vector<std::string>& args, const SettingLookup& settings);

// The usage text for the given program path.
std::string usage_text(std::string_view program);

// The process's own setting: its value when set and valid UTF-8, else nothing.
std::optional<std::string> text_variable(std::string_view name);

// A decimal unsigned 64-bit number with at most one leading plus sign, or the reason
// it is not one.
std::variant<std::uint64_t, std::string> parse_unsigned(std::string_view text);

}  // namespace runner
