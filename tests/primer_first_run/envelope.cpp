#include "tests/primer_first_run/envelope.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/path.hpp"
#include "runner/check.hpp"
#include "runner/text/escape.hpp"
#include "runner/text/numbers.hpp"
#include "runner/text/utf8.hpp"
#include "tests/primer_first_run/hook_check.hpp"

namespace primer {
namespace {

const nlohmann::json::json_pointer EVENT_NAME("/hookSpecificOutput/hookEventName");
const nlohmann::json::json_pointer CONTEXT("/hookSpecificOutput/additionalContext");

constexpr std::string_view JSON_WHITE_SPACE = " \t\r\n";

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// An envelope line holds one object with nothing but JSON white space around it. The JSON
// library skips a byte-order mark before the value, so the ends are checked here before it
// sees the line; that the braces enclose one object is its part.
bool only_white_space_around_braces(std::string_view line) {
    const std::size_t first = line.find_first_not_of(JSON_WHITE_SPACE);
    const std::size_t last = line.find_last_not_of(JSON_WHITE_SPACE);
    return first != std::string_view::npos && line[first] == '{' && line[last] == '}';
}

// The string at pointer, or nothing when the path is missing or holds another type.
const std::string* string_at(const nlohmann::json& document, const nlohmann::json::json_pointer& pointer) {
    if (!document.contains(pointer)) return nullptr;
    const nlohmann::json& value = document.at(pointer);
    return value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::string output_text(std::string_view bytes) { return runner::text::decode_lossy(bytes); }

std::optional<std::string> extract_additional_context(std::string_view stdout_text) {
    std::size_t start = 0;
    while (start < stdout_text.size()) {
        std::size_t end = stdout_text.find('\n', start);
        if (end == std::string_view::npos) end = stdout_text.size();
        std::string_view line = stdout_text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r') && end < stdout_text.size()) line.remove_suffix(1);
        if (is_blank(line) || !only_white_space_around_braces(line)) continue;

        const nlohmann::json document = nlohmann::json::parse(line, nullptr, false);
        if (document.is_discarded()) continue;
        const std::string* event_name = string_at(document, EVENT_NAME);
        if (event_name == nullptr || *event_name != "PreToolUse") continue;
        const std::string* context = string_at(document, CONTEXT);
        if (context == nullptr) return std::nullopt;
        return *context;
    }
    return std::nullopt;
}

std::optional<std::string> read_sentinel_file(const std::filesystem::path& home,
                                              runner::SourceLocation where) {
    const std::uint64_t max_bytes = tool_output_max_bytes(where).value_or_fail();
    std::string text;
    // Only a regular file in the home holds a sentinel. The tool made what is there: a pipe
    // must not hold the case up, nor a link lead it to read, and quote, a file outside.
    const std::error_code error = platform::read_file_in(
        home, SENTINEL_FILE, text, static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX)));
    if (error == std::errc::file_too_large) {
        runner::fail("the sentinel file " + std::string(SENTINEL_FILE) + " holds more than " +
                         runner::text::count_phrase(max_bytes, "byte") + " (" +
                         std::string(TOOL_OUTPUT_MAX_SETTING) + ")",
                     where);
    }
    if (error || !runner::text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

void write_sentinel_file(const std::filesystem::path& home, std::string_view version,
                         runner::SourceLocation where) {
    std::string content = "{\"version\":\"";
    content += version;
    content += "\"}";
    const std::filesystem::path path = home / SENTINEL_FILE;
    if (const std::error_code error = platform::write_file(path, content)) {
        runner::fail_unexpected(
            "writing the sentinel file " + runner::text::quoted_form(platform::utf8_of(path)), error, where);
    }
}

std::string optional_form(const std::optional<std::string>& text) {
    return text ? "Some(" + runner::text::quoted_excerpt(*text) + ")" : "None";
}

}  // namespace primer
