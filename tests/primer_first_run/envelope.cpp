#include "tests/primer_first_run/envelope.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/path.hpp"
#include "runner/check.hpp"
#include "runner/text/escape.hpp"
#include "runner/text/numbers.hpp"
#include "runner/text/utf8.hpp"
#include "tests/primer_first_run/hook_check.hpp"
#include "tests/primer_first_run/sandbox.hpp"

namespace primer {
namespace {

constexpr std::string_view OUTPUT_KEY = "hookSpecificOutput";
constexpr std::string_view EVENT_NAME_KEY = "hookEventName";
constexpr std::string_view CONTEXT_KEY = "additionalContext";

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

// Reads one line as JSON and keeps only what an envelope is judged by: the strings at
// /hookSpecificOutput/hookEventName and /hookSpecificOutput/additionalContext, where the
// line is a valid document. No tree of the document is built, so a tool's line costs at
// most these two strings and a bit per level of nesting, however deep or wide it is.
// A member named twice counts as its last occurrence, as in a tree of the document.
class EnvelopeFields final : public nlohmann::json::json_sax_t {
public:
    std::optional<std::string> event_name;  // absent: missing, or not a string
    std::optional<std::string> context;

    bool null() override { return scalar(nullptr); }
    bool boolean(bool) override { return scalar(nullptr); }
    bool number_integer(number_integer_t) override { return scalar(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
    bool string(string_t& value) override { return scalar(&value); }
    bool binary(binary_t&) override { return scalar(nullptr); }
    bool start_object(std::size_t) override { return enter(true); }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(false); }
    bool end_array() override { return leave(); }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            output_named_ = name == OUTPUT_KEY;
        } else if (depth_ == 2 && in_output_) {
            field_ = name == EVENT_NAME_KEY ? &event_name : name == CONTEXT_KEY ? &context : nullptr;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    std::size_t depth_ = 0;                        // containers open around the next value
    bool output_named_ = false;                    // the top object's member being read is hookSpecificOutput
    bool in_output_ = false;                       // the object open at depth 2 is that member's value
    std::optional<std::string>* field_ = nullptr;  // the field the member being read fills

    // A value begins at the current depth: one for hookSpecificOutput replaces whatever an
    // earlier one gave, and one for a field sets it, a string or nothing.
    bool scalar(string_t* text) {
        if (depth_ == 1 && output_named_) {
            event_name.reset();
            context.reset();
        } else if (depth_ == 2 && in_output_ && field_ != nullptr) {
            if (text != nullptr) {
                *field_ = std::move(*text);
            } else {
                field_->reset();
            }
        }
        return true;
    }
    bool enter(bool object) {
        scalar(nullptr);
        if (depth_ == 1) in_output_ = output_named_ && object;
        ++depth_;
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }
};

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

        EnvelopeFields fields;
        if (!nlohmann::json::sax_parse(line, &fields)) continue;
        if (fields.event_name != "PreToolUse") continue;
        return std::move(fields.context);
    }
    return std::nullopt;
}

std::optional<std::string> read_sentinel_file(const std::filesystem::path& home,
                                              runner::SourceLocation where) {
    const std::uint64_t max_bytes = run_tool_settings(where).output_max_bytes;
    std::string text;
    // Only a regular file in the home holds a sentinel. The tool made what is there: a pipe
    // must not hold the case up, nor a link lead it to read, and quote, a file outside.
    const std::error_code error = platform::read_file_in(
        home, SENTINEL_FILE, text, static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX)),
        case_home_made(home));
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
    // Written inside the home the case made and nowhere else: a tool's process left running
    // may have put a link to any file in its place, or a pipe, or another name of a file.
    if (const platform::WriteResult written = platform::write_file_in(
            home, SENTINEL_FILE, content, platform::WriteMode::replace_plain_file, case_home_made(home))) {
        runner::fail_unexpected(
            "writing the sentinel file " + runner::text::quoted_form(platform::utf8_of(home / SENTINEL_FILE)),
            written, where);
    }
}

std::string optional_form(const std::optional<std::string>& text) {
    return text ? "Some(" + runner::text::quoted_excerpt(*text) + ")" : "None";
}

}  // namespace primer
