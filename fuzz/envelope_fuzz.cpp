// Any tool output: extracting the context never crashes, a found context is text, and it is
// what reading each line into a whole JSON tree finds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runner/text/utf8.hpp"
#include "tests/primer_first_run/envelope.hpp"

namespace {

// The context the slow way: every line that could be an envelope read into a tree. Inputs
// here are small, so the tree's size is no concern.
std::optional<std::string> context_from_trees(std::string_view text) {
    static const nlohmann::json::json_pointer EVENT_NAME("/hookSpecificOutput/hookEventName");
    static const nlohmann::json::json_pointer CONTEXT("/hookSpecificOutput/additionalContext");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
        const std::size_t first = line.find_first_not_of(" \t\r\n");
        const std::size_t last = line.find_last_not_of(" \t\r\n");
        if (first == std::string_view::npos || line[first] != '{' || line[last] != '}') continue;
        const nlohmann::json document = nlohmann::json::parse(line, nullptr, false);
        if (document.is_discarded()) continue;
        if (!document.contains(EVENT_NAME) || document.at(EVENT_NAME) != "PreToolUse") continue;
        if (!document.contains(CONTEXT) || !document.at(CONTEXT).is_string()) return std::nullopt;
        return document.at(CONTEXT).get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = primer::output_text(bytes);
    const std::optional<std::string> context = primer::extract_additional_context(text);
    if (context && !runner::text::is_valid_utf8(*context)) __builtin_trap();
    if (context != context_from_trees(text)) __builtin_trap();
    return 0;
}
