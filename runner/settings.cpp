/*
 * Turns settings, fetched by name as strings through a SettingLookup, into the typed values the
 * runner works with. Readers that want text go through text_setting; byte_setting, trace_mode,
 * evidence_settings and colour_declined call the lookup directly and so see the raw bytes. Numbers
 * pass through parse_unsigned, whose reason text the callers here replace with a message naming
 * the setting or the rule it broke. An unusable value travels back as a SettingFailure for the
 * caller to raise, except in worker_stack_size, which falls back to its default. No state is kept,
 * so each call looks its setting up again.
 */
#include "runner/settings.hpp"

#include <chrono>
#include <cstdint>

#include "platform/environment.hpp"
#include "platform/path.hpp"
#include "platform/thread.hpp"
#include "runner/check.hpp"
#include "runner/text/utf8.hpp"

namespace runner {

// Passes on the stored place, so the report points to where the bad value was found and not to
// this line. The declaration is noreturn, so fail must never come back.
void raise_setting_failure(const SettingFailure& failure) { fail(failure.message, failure.where); }

std::optional<std::string> process_setting(std::string_view name) { return platform::get_env(name); }

std::optional<std::string> text_setting(const SettingLookup& settings, std::string_view name) {
    std::optional<std::string> value = settings(name);
    // From here on a caller cannot tell a badly encoded value from an unset one: a worker count
    // holding the byte 0xFF falls through to the processor count instead of failing.
    if (value && !text::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> text_variable(std::string_view name) {
    return text_setting(process_setting, name);
}

std::variant<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
    if (text.empty()) return std::string("cannot parse integer from empty string");
    std::string_view digits = text;
    // Only one plus goes, and only with something after it: `+7` gives 7, while `+` alone and
    // `++7` keep a plus that the loop refuses as a digit.
    if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::string("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, since unsigned overflow would wrap silently. With
        // value at 1844674407370955161, a next digit of 5 passes and gives exactly UINT64_MAX; a 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::string("number too large to fit in target type");
        }
        value = value * 10 + digit;
    }
    return value;
}

SettingResult<std::optional<std::uint64_t>> byte_setting(const SettingLookup& settings, std::string_view name,
                                                         SourceLocation where) {
    // Read raw, not through text_setting, so a value that is not UTF-8 fails below instead of
    // passing for unset.
    const std::optional<std::string> value = settings(name);
    // An empty optional is a success that says "unset"; the caller then keeps its own default.
    if (!value) return std::optional<std::uint64_t>();
    const auto parsed = parse_unsigned(*value);
    if (const auto* bytes = std::get_if<std::uint64_t>(&parsed)) return std::optional(*bytes);
    return SettingFailure{
        std::string(name) + " is `" + text::bytes_shown(*value) + "`, should be a whole number of bytes.",
        where};
}

SettingResult<std::uint64_t> worker_count(std::optional<std::uint64_t> option,
                                          const SettingLookup& settings) {
    // An option wins outright: the setting is not even read, so a bad one cannot fail the run.
    if (option) return *option;
    if (const std::optional<std::string> value = text_setting(settings, SETTING_THREADS)) {
        const auto parsed = parse_unsigned(*value);
        const auto* count = std::get_if<std::uint64_t>(&parsed);
        if (count == nullptr || *count == 0) {
            return SettingFailure{
                std::string(SETTING_THREADS) + " is `" + *value + "`, should be a positive integer.",
                SourceLocation::current()};
        }
        return *count;
    }
    const unsigned processors = platform::logical_processors();
    // A processor count of 0 becomes 1, so this path always leaves at least one worker.
    return std::uint64_t{processors == 0 ? 1 : processors};
}

bool unstable_allowed(const SettingLookup& settings) {
    // Presence alone decides, so even `0` or an empty value allows them, unlike the shuffle and
    // capture settings.
    return text_setting(settings, SETTING_UNSTABLE).has_value();
}

bool shuffle_setting(const SettingLookup& settings) {
    const std::optional<std::string> value = text_setting(settings, SETTING_SHUFFLE);
    // Compared as text, not as a number: an empty value or `00` turns shuffling on.
    return value && *value != "0";
}

SettingResult<std::optional<std::uint64_t>> shuffle_seed_setting(const SettingLookup& settings) {
    const std::optional<std::string> value = text_setting(settings, SETTING_SHUFFLE_SEED);
    if (!value) return std::optional<std::uint64_t>();
    const auto parsed = parse_unsigned(*value);
    if (const auto* seed = std::get_if<std::uint64_t>(&parsed)) return std::optional(*seed);
    return SettingFailure{std::string(SETTING_SHUFFLE_SEED) + " is `" + *value + "`, should be a number.",
                          SourceLocation::current()};
}

bool no_capture_setting(const SettingLookup& settings) {
    const std::optional<std::string> value = text_setting(settings, SETTING_NOCAPTURE);
    return value && *value != "0";
}

SettingResult<std::optional<TimeThresholds>> time_setting(const SettingLookup& settings,
                                                          std::string_view name) {
    const std::optional<std::string> value = text_setting(settings, name);
    if (!value) return std::optional<TimeThresholds>();
    // Splits at the first comma only, so `50,100,200` leaves `100,200` as the second part, which
    // then fails as a number. Spaces are not trimmed either: `50, 100` fails.
    const std::size_t comma = value->find(',');
    if (comma == std::string::npos) {
        return SettingFailure{"Duration variable " + std::string(name) +
                                  " expected to have 2 numbers separated by comma, but got " + *value,
                              SourceLocation::current()};
    }
    std::uint64_t millis[2] = {};
    const std::string_view parts[2] = {std::string_view(*value).substr(0, comma),
                                       std::string_view(*value).substr(comma + 1)};
    for (int i = 0; i < 2; ++i) {
        const auto parsed = parse_unsigned(parts[i]);
        if (const auto* number = std::get_if<std::uint64_t>(&parsed)) {
            millis[i] = *number;
        } else {
            return SettingFailure{"Duration value in variable " + std::string(name) +
                                      " is expected to be a number, but got " + std::string(parts[i]),
                                  SourceLocation::current()};
        }
    }
    // Equal times pass: with `100,100` both limits fall at the same moment.
    if (millis[0] > millis[1]) {
        return SettingFailure{"Test execution warn time should be less or equal to the critical time",
                              SourceLocation::current()};
    }
    // Beyond what a duration holds, a limit means "never": keep it as large as possible.
    const auto as_duration = [](std::uint64_t ms) {
        // Without the clamp, a number above the signed range would turn negative in the cast, and
        // a huge limit would count as already passed.
        constexpr auto MAX = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
        return std::chrono::milliseconds(static_cast<std::int64_t>(ms > MAX ? MAX : ms));
    };
    return std::optional(TimeThresholds{as_duration(millis[0]), as_duration(millis[1])});
}

std::size_t worker_stack_size(const SettingLookup& settings) {
    const std::optional<std::string> value = text_setting(settings, SETTING_STACK_SIZE);
    if (!value) return DEFAULT_STACK_SIZE;
    const auto parsed = parse_unsigned(*value);
    const auto* bytes = std::get_if<std::uint64_t>(&parsed);
    // Text that is no number is dropped without a report. A parsed number is returned as given,
    // with no lower bound applied here.
    return bytes != nullptr ? static_cast<std::size_t>(*bytes) : DEFAULT_STACK_SIZE;
}

TraceMode trace_mode(const SettingLookup& settings) {
    const std::optional<std::string> value = settings(SETTING_BACKTRACE);
    if (!value || *value == "0") return TraceMode::off;
    // Any other value, an empty one included, gives the short trace; only the exact word `full`
    // gives the long one.
    return *value == "full" ? TraceMode::full : TraceMode::short_trace;
}

SettingResult<EvidenceSettings> evidence_settings(const SettingLookup& settings) {
    EvidenceSettings evidence;
    // A path is the bytes given, whatever their encoding: read as text, a folder with a
    // Latin-1 name would silently keep nothing.
    if (const std::optional<std::string> directory = settings(SETTING_EVIDENCE_DIR)) {
        evidence.directory = platform::path_from_utf8(*directory);
    }
    const std::optional<std::string> keep = settings(SETTING_EVIDENCE);
    if (keep && !text::is_valid_utf8(*keep)) {
        return SettingFailure{std::string(SETTING_EVIDENCE) + " is `" + text::bytes_shown(*keep) +
                                  "`, should be valid UTF-8 text, such as `always`.",
                              SourceLocation::current()};
    }
    // An unset optional compares unequal, so unset and any other word, `Always` included, both
    // leave this false.
    evidence.always = keep == "always";
    const SettingResult<std::optional<std::uint64_t>> cap =
        byte_setting(settings, SETTING_EVIDENCE_MAX_BYTES);
    // Must come before value(), which throws when the result holds a failure. An unset cap passes
    // both tests and leaves the default in max_bytes.
    if (const SettingFailure* failure = cap.failure()) return *failure;
    if (cap.value()) evidence.max_bytes = *cap.value();
    return evidence;
}

bool colour_declined(const SettingLookup& settings) {
    // Any bytes count: the variable's presence with content is the request.
    if (const std::optional<std::string> no_colour = settings(SETTING_NO_COLOR);
        no_colour && !no_colour->empty()) {
        return true;
    }
    // Reached also when NO_COLOR is set but empty. An unset TERM compares unequal, so it does not
    // decline colour.
    return settings(SETTING_TERM) == "dumb";
}

}  // namespace runner
