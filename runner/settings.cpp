#include "runner/settings.hpp"

#include <cstdint>

#include "platform/environment.hpp"
#include "platform/path.hpp"
#include "platform/thread.hpp"
#include "runner/check.hpp"
#include "runner/text/utf8.hpp"

namespace runner {

std::optional<std::string> process_setting(std::string_view name) { return platform::get_env(name); }

std::optional<std::string> text_setting(const SettingLookup& settings, std::string_view name) {
    std::optional<std::string> value = settings(name);
    if (value && !text::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> text_variable(std::string_view name) {
    return text_setting(process_setting, name);
}

std::variant<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
    if (text.empty()) return std::string("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::string("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return std::string("number too large to fit in target type");
        }
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> byte_setting(const SettingLookup& settings, std::string_view name,
                                          SourceLocation where) {
    const std::optional<std::string> value = settings(name);
    if (!value) return std::nullopt;
    const auto parsed = parse_unsigned(*value);
    if (const auto* bytes = std::get_if<std::uint64_t>(&parsed)) return *bytes;
    fail(std::string(name) + " is `" + text::decode_lossy(*value) + "`, should be a whole number of bytes.",
         where);
}

std::uint64_t worker_count(std::optional<std::uint64_t> option, const SettingLookup& settings) {
    if (option) return *option;
    if (const std::optional<std::string> value = text_setting(settings, SETTING_THREADS)) {
        const auto parsed = parse_unsigned(*value);
        const auto* count = std::get_if<std::uint64_t>(&parsed);
        if (count == nullptr || *count == 0) {
            fail(std::string(SETTING_THREADS) + " is `" + *value + "`, should be a positive integer.");
        }
        return *count;
    }
    const unsigned processors = platform::logical_processors();
    return processors == 0 ? 1 : processors;
}

std::size_t worker_stack_size(const SettingLookup& settings) {
    const std::optional<std::string> value = text_setting(settings, SETTING_STACK_SIZE);
    if (!value) return DEFAULT_STACK_SIZE;
    const auto parsed = parse_unsigned(*value);
    const auto* bytes = std::get_if<std::uint64_t>(&parsed);
    return bytes != nullptr ? static_cast<std::size_t>(*bytes) : DEFAULT_STACK_SIZE;
}

TraceMode trace_mode(const SettingLookup& settings) {
    const std::optional<std::string> value = settings(SETTING_BACKTRACE);
    if (!value || *value == "0") return TraceMode::off;
    return *value == "full" ? TraceMode::full : TraceMode::short_trace;
}

EvidenceSettings evidence_settings(const SettingLookup& settings) {
    EvidenceSettings evidence;
    if (const std::optional<std::string> directory = text_setting(settings, SETTING_EVIDENCE_DIR)) {
        evidence.directory = platform::path_from_utf8(*directory);
    }
    evidence.always = text_setting(settings, SETTING_EVIDENCE) == "always";
    if (const std::optional<std::uint64_t> bytes = byte_setting(settings, SETTING_EVIDENCE_MAX_BYTES)) {
        evidence.max_bytes = *bytes;
    }
    return evidence;
}

bool colour_declined(const SettingLookup& settings) {
    // Any bytes count: the variable's presence with content is the request.
    if (const std::optional<std::string> no_colour = settings(SETTING_NO_COLOR);
        no_colour && !no_colour->empty()) {
        return true;
    }
    return settings(SETTING_TERM) == "dumb";
}

}  // namespace runner
