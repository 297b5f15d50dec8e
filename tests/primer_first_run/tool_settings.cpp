#include "tests/primer_first_run/tool_settings.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "runner/text/escape.hpp"
#include "runner/text/utf8.hpp"

namespace primer {

runner::SettingResult<std::optional<std::chrono::milliseconds>> timeout_of(
    const runner::SettingLookup& settings, runner::SourceLocation where) {
    // Read whole: a byte that is not text makes the value no number, not an unset one.
    const std::optional<std::string> value = settings(TOOL_TIMEOUT_SETTING);
    // Set but empty is no bound, as unset is: a shell line `PRIMER_TOOL_TIMEOUT= cmd` means
    // "no limit", not a bad value.
    if (!value || value->empty()) return std::optional<std::chrono::milliseconds>();
    std::uint32_t seconds = 0;
    const char* end = value->data() + value->size();
    const auto [stop, error] = std::from_chars(value->data(), end, seconds);
    if (error != std::errc{} || stop != end || seconds == 0) {
        // Digits alone that do not fit are a count, only too large a one.
        const bool too_large = error == std::errc::result_out_of_range && stop == end;
        return runner::SettingFailure{std::string(TOOL_TIMEOUT_SETTING) + " is `" +
                                          runner::text::bytes_shown(*value) +
                                          "`, should be a positive whole number of seconds" +
                                          (too_large ? " up to " + std::to_string(UINT32_MAX) + "." : "."),
                                      where};
    }
    return std::optional<std::chrono::milliseconds>(std::chrono::seconds(seconds));
}

runner::SettingResult<std::uint64_t> output_max_bytes_of(const runner::SettingLookup& settings,
                                                         runner::SourceLocation where) {
    const runner::SettingResult<std::optional<std::uint64_t>> bytes =
        runner::byte_setting(settings, TOOL_OUTPUT_MAX_SETTING, where);
    if (const runner::SettingFailure* failure = bytes.failure()) return *failure;
    return bytes.value().value_or(DEFAULT_TOOL_OUTPUT_MAX_BYTES);
}

ToolSettings tool_settings_with(const runner::SettingLookup& settings,
                                std::optional<std::chrono::milliseconds> timeout,
                                std::uint64_t output_max_bytes) {
    // The path is the bytes given, whatever their encoding: dropped for not being text, it
    // would have the stand-in judged in the named tool's place.
    return ToolSettings{settings(TOOL_VARIABLE), settings(RUNNER_VARIABLE), timeout, output_max_bytes};
}

ToolSettings read_tool_settings(const runner::SettingLookup& settings, runner::SourceLocation where) {
    const std::optional<std::chrono::milliseconds> timeout = timeout_of(settings, where).value_or_fail();
    return tool_settings_with(settings, timeout, output_max_bytes_of(settings, where).value_or_fail());
}

}  // namespace primer
