// The run configuration and the command-line parser that produces it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace runner {

enum class ColourMode { automatic, always, never };
enum class Format { pretty, terse, json, junit };
enum class IgnoredMode { report, include, only };

struct RunConfig {
    bool list = false;
    std::vector<std::string> filters;
    bool exact = false;
    std::vector<std::string> skip;
    IgnoredMode ignored_mode = IgnoredMode::report;
    bool exclude_should_fail = false;
    bool run_cases = true;
    bool run_benchmarks = false;
    bool no_capture = false;
    ColourMode colour = ColourMode::automatic;
    Format format = Format::pretty;
    bool show_output = false;
    std::optional<std::uint64_t> worker_count;
    bool fail_fast = false;
};

struct CommandLineError {
    std::string message;  // without the "error: " prefix
};

using ParseResult = std::variant<RunConfig, CommandLineError>;

// Parses the arguments after the program path.
ParseResult parse_command_line(const std::vector<std::string>& args);

}  // namespace runner
