// Reading what the tool leaves: the hook envelope on stdout and the sentinel file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runner/source_location.hpp"

namespace primer {

// The sentinel file's name inside the case home.
inline constexpr std::string_view SENTINEL_FILE = "last-seen-version.json";

// Captured output bytes as text: UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string output_text(std::string_view bytes);

// The additionalContext of the first PreToolUse envelope line, or nothing.
std::optional<std::string> extract_additional_context(std::string_view stdout_text);

// The whole sentinel file as text, or nothing when it is missing, unreadable or not UTF-8.
// Fails the case when the file holds more than the tool's output may
// (PRIMER_TOOL_OUTPUT_MAX_BYTES): no tool may make the suite hold what it likes.
std::optional<std::string> read_sentinel_file(
    const std::filesystem::path& home, runner::SourceLocation where = runner::SourceLocation::current());

// Creates the sentinel file recording version, or empties and rewrites the regular file
// with no other name that is there; fails the case on error, and when anything else is in
// its place, naming what: it is never written through.
void write_sentinel_file(const std::filesystem::path& home, std::string_view version,
                         runner::SourceLocation where = runner::SourceLocation::current());

// The re-read form of an optional text: Some("...") or None, quoted as a failure message
// quotes a value.
std::string optional_form(const std::optional<std::string>& text);

}  // namespace primer
