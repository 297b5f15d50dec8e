// Any captured output, decoded and written as a JSON string value, reads back as the same
// text with a JSON parser, and never spans two lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runner/text/escape.hpp"
#include "runner/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text =
        runner::text::decode_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string value = runner::text::json_string(text);
    if (value.find('\n') != std::string::npos) __builtin_trap();
    const nlohmann::json parsed = nlohmann::json::parse(value, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_string() || parsed.get<std::string>() != text) {
        __builtin_trap();
    }
    return 0;
}
