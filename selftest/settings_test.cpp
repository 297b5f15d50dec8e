#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/path.hpp"
#include "platform/thread.hpp"
#include "runner/settings.hpp"
#include "runner/text/utf8.hpp"

namespace {

// A result as text: "failure: " and its message, else the value as shown.
template <class T, class Show>
std::string shown(const runner::SettingResult<T>& result, Show show) {
    // failure() points to the failure, or is null when there is a value, so value() is reached
    // only when there is one.
    if (const runner::SettingFailure* failure = result.failure()) return "failure: " + failure->message;
    return show(result.value());
}

// Keeps an unset number apart from a configured 0.
std::string number_or_unset(const std::optional<std::uint64_t>& number) {
    return number ? std::to_string(*number) : "unset";
}

std::string times_or_unset(const std::optional<runner::TimeThresholds>& times) {
    if (!times) return "unset";
    // The bare counts are printed, warn before critical, so that limits such as the largest
    // duration can be compared digit by digit.
    return std::to_string(times->warn.count()) + "," + std::to_string(times->critical.count());
}

// Each setting read through its own function, as text.
std::string reading(std::string_view name, const runner::SettingLookup& settings) {
    const auto yes_no = [](bool value) { return std::string(value ? "true" : "false"); };
    if (name == "PRIMER_TEST_UNSTABLE") return yes_no(runner::unstable_allowed(settings));
    if (name == "PRIMER_TEST_SHUFFLE") return yes_no(runner::shuffle_setting(settings));
    if (name == "PRIMER_TEST_NOCAPTURE") return yes_no(runner::no_capture_setting(settings));
    if (name == "PRIMER_TEST_SHUFFLE_SEED") return shown(runner::shuffle_seed_setting(settings), number_or_unset);
    if (name.starts_with("PRIMER_TEST_TIME_")) return shown(runner::time_setting(settings, name), times_or_unset);
    if (name == "PRIMER_TEST_THREADS") {
        const std::uint64_t processors = std::max(1u, platform::logical_processors());
        return shown(runner::worker_count(std::nullopt, settings), [&](std::uint64_t count) {
            return count == processors ? std::string("processors") : std::to_string(count);
        });
    }
    if (name == "PRIMER_EVIDENCE_MAX_BYTES") {
        return shown(runner::evidence_settings(settings),
                     [](const runner::EvidenceSettings& evidence) { return std::to_string(evidence.max_bytes); });
    }
    if (name == "PRIMER_EVIDENCE") {
        return shown(runner::evidence_settings(settings),
                     [&](const runner::EvidenceSettings& evidence) { return yes_no(evidence.always); });
    }
    if (name == "PRIMER_EVIDENCE_DIR") {
        // The directory's bytes in hex, so what the path holds is seen exactly.
        return shown(runner::evidence_settings(settings), [](const runner::EvidenceSettings& evidence) {
            return runner::text::hex_of(platform::utf8_of(evidence.directory));
        });
    }
    ADD_FAILURE() << "no reading for " << name;
    return "";
}

// What the command-line parser's own table cannot see: each setting read alone. Of each kind,
// a value that is not text: unset for the runner's PRIMER_TEST_* settings, the bytes given
// for a path, and a value that stops the run, shown byte for byte, for our own text and numbers.
TEST(Settings, EachSettingGivesItsValueOrItsExactFailure) {
    const struct {
        const char* name;
        std::string value;
        std::string expected;
    } rows[] = {
        {"PRIMER_TEST_UNSTABLE", "", "true"},
        {"PRIMER_TEST_UNSTABLE", "\xff", "false"},
        {"PRIMER_TEST_SHUFFLE", "", "true"},
        {"PRIMER_TEST_SHUFFLE", "0", "false"},
        {"PRIMER_TEST_SHUFFLE", "\xff", "false"},
        {"PRIMER_TEST_NOCAPTURE", "00", "true"},
        {"PRIMER_TEST_NOCAPTURE", "\xff", "false"},
        {"PRIMER_TEST_SHUFFLE_SEED", "18446744073709551615", "18446744073709551615"},
        {"PRIMER_TEST_SHUFFLE_SEED", "", "failure: PRIMER_TEST_SHUFFLE_SEED is ``, should be a number."},
        {"PRIMER_TEST_SHUFFLE_SEED", "\xff", "unset"},
        {"PRIMER_TEST_THREADS", "\xff", "processors"},
        {"PRIMER_TEST_TIME_UNIT", "0,0", "0,0"},
        {"PRIMER_TEST_TIME_UNIT", "+1,+2", "1,2"},
        // Longer than a duration holds: as long as one can be.
        {"PRIMER_TEST_TIME_UNIT", "18446744073709551615,18446744073709551615",
         "9223372036854775807,9223372036854775807"},
        {"PRIMER_TEST_TIME_UNIT", "\xff", "unset"},
        {"PRIMER_TEST_TIME_INTEGRATION", ",1",
         "failure: Duration value in variable PRIMER_TEST_TIME_INTEGRATION is expected to be a number, but got "},
        {"PRIMER_TEST_TIME_DOC", "",
         "failure: Duration variable PRIMER_TEST_TIME_DOC expected to have 2 numbers separated by comma, but got "},
        {"PRIMER_EVIDENCE_MAX_BYTES", "+0", "0"},
        {"PRIMER_EVIDENCE_MAX_BYTES", "\xff",
         "failure: PRIMER_EVIDENCE_MAX_BYTES is `\\xff`, should be a whole number of bytes."},
        // Each byte of a cut-short sequence shows as itself, the character before it as it is.
        {"PRIMER_EVIDENCE_MAX_BYTES", "\xc3\xa9 1\xe2\x82",
         "failure: PRIMER_EVIDENCE_MAX_BYTES is `\xc3\xa9 1\\xe2\\x82`, should be a whole number of bytes."},
        {"PRIMER_EVIDENCE", "always", "true"},
        {"PRIMER_EVIDENCE", "sometimes", "false"},
        {"PRIMER_EVIDENCE", "always\xff",
         "failure: PRIMER_EVIDENCE is `always\\xff`, should be valid UTF-8 text, such as `always`."},
        {"PRIMER_EVIDENCE_DIR", "caf\xc3\xa9", "636166c3a9"},
        // Three bytes that are no UTF-8 (a lone surrogate's form): kept, on every system.
        {"PRIMER_EVIDENCE_DIR", "caf\xed\xa0\x80", "636166eda080"},
    };
    for (const auto& row : rows) {
        const auto settings = [&](std::string_view name) -> std::optional<std::string> {
            if (name == row.name) return row.value;
            return std::nullopt;
        };
        EXPECT_EQ(reading(row.name, settings), row.expected) << row.name << "=" << row.value;
    }
    // A POSIX path is any bytes: a Latin-1 folder name stays that one byte. (On Windows a path
    // is UTF-16, and such a byte has no file name to stand for.)
    if (platform::executable_suffix().empty()) {
        const auto latin1 = [](std::string_view name) -> std::optional<std::string> {
            if (name == "PRIMER_EVIDENCE_DIR") return std::string("caf\xe9/evidence");
            return std::nullopt;
        };
        EXPECT_EQ(reading("PRIMER_EVIDENCE_DIR", latin1), "636166e92f65766964656e6365");
    }
}

}  // namespace
