// Any tool output: extracting the context never crashes, and a found context is text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/text/utf8.hpp"
#include "tests/primer_first_run/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = primer::output_text(bytes);
    if (const auto context = primer::extract_additional_context(text)) {
        if (!runner::text::is_valid_utf8(*context)) __builtin_trap();
    }
    return 0;
}
