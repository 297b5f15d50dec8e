// The environment settings the runner reads, all through one lookup, each at its moment.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "runner/source_location.hpp"

namespace runner {

inline constexpr std::string_view SETTING_THREADS = "PRIMER_TEST_THREADS";
inline constexpr std::string_view SETTING_NOCAPTURE = "PRIMER_TEST_NOCAPTURE";
inline constexpr std::string_view SETTING_SHUFFLE = "PRIMER_TEST_SHUFFLE";
inline constexpr std::string_view SETTING_SHUFFLE_SEED = "PRIMER_TEST_SHUFFLE_SEED";
inline constexpr std::string_view SETTING_TIME_UNIT = "PRIMER_TEST_TIME_UNIT";
inline constexpr std::string_view SETTING_TIME_INTEGRATION = "PRIMER_TEST_TIME_INTEGRATION";
inline constexpr std::string_view SETTING_TIME_DOC = "PRIMER_TEST_TIME_DOC";
inline constexpr std::string_view SETTING_STACK_SIZE = "PRIMER_TEST_STACK_SIZE";
inline constexpr std::string_view SETTING_BACKTRACE = "PRIMER_TEST_BACKTRACE";
inline constexpr std::string_view SETTING_UNSTABLE = "PRIMER_TEST_UNSTABLE";
inline constexpr std::string_view SETTING_EVIDENCE_DIR = "PRIMER_EVIDENCE_DIR";
inline constexpr std::string_view SETTING_EVIDENCE = "PRIMER_EVIDENCE";
inline constexpr std::string_view SETTING_EVIDENCE_MAX_BYTES = "PRIMER_EVIDENCE_MAX_BYTES";
// The two conventions of the terminal world that turn colour off.
inline constexpr std::string_view SETTING_NO_COLOR = "NO_COLOR";
inline constexpr std::string_view SETTING_TERM = "TERM";

// A setting holds a value the runner cannot use: reported as a failure of the calling
// thread, at the place that found it.
struct SettingFailure {
    std::string message;
    SourceLocation where;
};

// Raises the failure on the calling thread, as a failed check at its place.
[[noreturn]] void raise_setting_failure(const SettingFailure& failure);

// What a setting gives: its value, or why it cannot be used.
template <class T>
class SettingResult {
public:
    SettingResult(T value) : held_(std::move(value)) {}
    SettingResult(SettingFailure failure) : held_(std::move(failure)) {}

    // Why the setting cannot be used; nothing when its value can.
    const SettingFailure* failure() const { return std::get_if<SettingFailure>(&held_); }

    // The value; asking for it past a failure is our bug.
    const T& value() const { return std::get<T>(held_); }

    // The value, or the failure raised on the calling thread.
    T value_or_fail() const {
        if (const SettingFailure* found = failure()) raise_setting_failure(*found);
        return value();
    }

private:
    std::variant<T, SettingFailure> held_;
};

// Reads one setting as it stands, whatever its bytes: its value when set, else nothing.
using SettingLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's environment as a setting lookup.
std::optional<std::string> process_setting(std::string_view name);

// The setting's value when set and valid UTF-8 text, else nothing: the rule of the runner's
// PRIMER_TEST_* settings. A path or a command is read whole, whatever its bytes.
std::optional<std::string> text_setting(const SettingLookup& settings, std::string_view name);

// The process's own variable: its value when set and valid UTF-8, else nothing.
std::optional<std::string> text_variable(std::string_view name);

// A decimal unsigned 64-bit number with at most one leading plus sign, or the reason
// it is not one.
std::variant<std::uint64_t, std::string> parse_unsigned(std::string_view text);

// A setting that counts bytes: nothing when unset, else its value, a decimal number as
// parse_unsigned reads it. Set to anything else, it fails at where.
SettingResult<std::optional<std::uint64_t>> byte_setting(const SettingLookup& settings, std::string_view name,
                                                         SourceLocation where = SourceLocation::current());

// From here to time_setting, a value that is not valid text counts as unset. A setting
// that can be unusable gives a SettingResult; one that cannot gives its value alone.

// How many cases run at once: the option, the worker-count setting, the processors, 1.
// Fails when the setting is not a positive integer.
SettingResult<std::uint64_t> worker_count(std::optional<std::uint64_t> option, const SettingLookup& settings);

// Whether this build accepts -Z unstable-options: the setting is there, whatever it holds.
bool unstable_allowed(const SettingLookup& settings);

// Whether cases run in random order when no option says so: set to anything but `0`.
bool shuffle_setting(const SettingLookup& settings);

// The seed of a shuffled run when no option gives one: nothing when unset; fails when it is
// not a number.
SettingResult<std::optional<std::uint64_t>> shuffle_seed_setting(const SettingLookup& settings);

// Whether the cases' output goes out uncaptured when no option says so: set to anything but `0`.
bool no_capture_setting(const SettingLookup& settings);

// When a case's time is worth a warning, and when it is too long.
struct TimeThresholds {
    std::chrono::milliseconds warn;
    std::chrono::milliseconds critical;
};

// One kind's times, `WARN,CRITICAL` in milliseconds, from the named setting: nothing when
// unset; fails when it is not two numbers or the warn time is the later.
SettingResult<std::optional<TimeThresholds>> time_setting(const SettingLookup& settings,
                                                          std::string_view name);

inline constexpr std::size_t DEFAULT_STACK_SIZE = 2 * 1024 * 1024;

// The stack size of each worker thread; an unusable setting leaves the default.
std::size_t worker_stack_size(const SettingLookup& settings);

enum class TraceMode { off, short_trace, full };

// Whether failure reports carry a stack trace; any value counts, even one that is not text.
TraceMode trace_mode(const SettingLookup& settings);

inline constexpr std::uint64_t DEFAULT_EVIDENCE_MAX_BYTES = 64 * 1024 * 1024;

// Where the cases leave the evidence of a failure, and how much of it.
struct EvidenceSettings {
    std::filesystem::path directory;  // the bytes given, maybe relative; empty: no evidence is kept
    bool always = false;              // passing cases keep theirs too
    std::uint64_t max_bytes = DEFAULT_EVIDENCE_MAX_BYTES;  // of file bytes copied from a case home
};

// The evidence settings, the directory whatever its bytes. Fails when the cap is set but not
// a number, or PRIMER_EVIDENCE is not valid text.
SettingResult<EvidenceSettings> evidence_settings(const SettingLookup& settings);

// Whether the environment turns colour off: NO_COLOR set and not empty, or TERM is `dumb`.
bool colour_declined(const SettingLookup& settings);

}  // namespace runner
