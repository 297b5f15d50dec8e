/*
 * Turns the arguments into a RunConfig in two passes. The first, read_arguments, sorts them into
 * option occurrences and filters and knows only syntax. The second runs the functions in STEPS
 * over one shared ParseState; each reads the occurrences and settings it needs, fills its part of
 * the configuration, and may end the parse by returning a result. Later steps rely on earlier
 * ones, above all on the repeat check and on the unstable flag. Syntax errors therefore win over
 * everything else, even over a request for help.
 */
#include "runner/options.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runner/option_table.hpp"

namespace runner {
namespace {

// ---- the tokenizer: arguments into option occurrences and filters ----

// Every occurrence of each option, with its value ("" for options without one).
struct Occurrences {
    // An empty list means the option was not given, which is why an option without a value still
    // stores an empty string.
    std::array<std::vector<std::string>, OPTION_COUNT> values;

    void add(OptionId id, std::string value) { values[index(id)].push_back(std::move(value)); }
    bool has(OptionId id) const { return !values[index(id)].empty(); }
    // Needs at least one occurrence, so callers ask has first. The steps that use it run after
    // refuse_repeats, so the first value is also the only one.
    const std::string& value(OptionId id) const { return values[index(id)].front(); }
    const std::vector<std::string>& all(OptionId id) const { return values[index(id)]; }
    static std::size_t index(OptionId id) { return static_cast<std::size_t>(id); }
};

// The arguments, read one at a time.
struct ArgumentCursor {
    // Held by reference, so the arguments must outlive the cursor.
    const std::vector<std::string>& args;
    std::size_t at = 0;

    // A value that is not attached is the next argument, whatever it looks like.
    std::optional<std::string> next_value() {
        // The cursor rests on the last argument consumed, not on the next one. With two arguments
        // and at = 1, at + 1 equals the size and no value is left.
        if (at + 1 >= args.size()) return std::nullopt;
        // Moving the cursor keeps the value from being read again as an argument: in --skip
        // --list, the text --list becomes the value of skip and no listing is asked for.
        return args[++at];
    }
};

std::string quoted_name(std::string_view name) {
    std::string text = "'";
    text += name;
    text += "'";
    return text;
}

// The length of the character starting at pos, so an unknown non-ASCII letter is named
// whole in the error.
std::size_t character_length(std::string_view text, std::size_t pos) {
    // Plain char may be signed, and a lead byte would then be negative and fail the comparisons
    // below.
    const auto lead = static_cast<unsigned char>(text[pos]);
    // In UTF-8 the lead byte tells the length: 0xC3 gives 2 and 0xE2 gives 3. ASCII and stray
    // continuation bytes count as 1.
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::size_t available = 1;
    // Counts only the continuation bytes that are really there, so a character cut short stays
    // inside the text: 0xE2 0x82 followed by the letter a gives 2. The result is at least 1, which
    // keeps the loop in read_letters moving.
    while (available < length && pos + available < text.size() &&
           (static_cast<unsigned char>(text[pos + available]) & 0xC0) == 0x80) {
        ++available;
    }
    return available;
}

// Reads one `--name` or `--name=value` argument, given without its dashes.
std::optional<CommandLineError> read_long_option(std::string_view body, ArgumentCursor& cursor,
                                                 Occurrences& seen) {
    // Only the first equals sign splits, so --skip=a=b has the value a=b. Without one, equals is
    // npos and substr takes the whole body as the name.
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    // A one-character name is looked up as a letter, so --h means the same as -h.
    const OptionSpec* option = name.size() == 1 ? find_letter_option(name) : find_long_option(name);
    if (option == nullptr) return CommandLineError{"Unrecognized option: " + quoted_name(name)};
    if (option->hint.empty()) {
        // The sign itself is what counts, so --list= is refused even though nothing follows it.
        if (equals != std::string_view::npos) {
            return CommandLineError{"Option " + quoted_name(name) + " does not take an argument"};
        }
        seen.add(option->id, "");
    } else if (equals != std::string_view::npos) {
        // An attached value may be empty: --skip= stores an empty string and leaves the next
        // argument alone.
        seen.add(option->id, std::string(body.substr(equals + 1)));
    } else if (auto value = cursor.next_value()) {
        seen.add(option->id, std::move(*value));
    } else {
        return CommandLineError{"Argument to option " + quoted_name(name) + " missing"};
    }
    return std::nullopt;
}

// Reads one `-abc` argument, given without its dash: options by letter, the last of which
// may take a value.
std::optional<CommandLineError> read_letters(std::string_view letters, ArgumentCursor& cursor,
                                             Occurrences& seen) {
    // The header has no increment because the body advances by the byte length of each character.
    for (std::size_t at = 0; at < letters.size();) {
        const std::string_view letter = letters.substr(at, character_length(letters, at));
        at += letter.size();
        const OptionSpec* option = find_letter_option(letter);
        if (option == nullptr) return CommandLineError{"Unrecognized option: " + quoted_name(letter)};
        // Letters without a value can be joined: -qh records quiet and goes on to help.
        if (option->hint.empty()) {
            seen.add(option->id, "");
            continue;
        }
        // A letter that takes a value takes the rest of the argument, or the next one.
        if (at < letters.size()) {
            // The rest is taken as it stands, so -Zunstable-options stores unstable-options, and
            // the letters in it are not read as options.
            seen.add(option->id, std::string(letters.substr(at)));
        } else if (auto value = cursor.next_value()) {
            seen.add(option->id, std::move(*value));
        } else {
            return CommandLineError{"Argument to option " + quoted_name(letter) + " missing"};
        }
        // The value used up this argument, so there are no letters left to read.
        break;
    }
    return std::nullopt;
}

// Reads the arguments into occurrences and filters; the syntax errors stop it.
std::optional<CommandLineError> read_arguments(const std::vector<std::string>& args, Occurrences& seen,
                                               std::vector<std::string>& filters) {
    bool options_ended = false;
    // The increment steps past the current argument, or past its value when a reader has already
    // moved the cursor onto one.
    for (ArgumentCursor cursor{args}; cursor.at < args.size(); ++cursor.at) {
        const std::string& arg = args[cursor.at];
        // Only the first -- is dropped; a later one is a filter like the rest. A -- that follows
        // an option wanting a value never gets here, since next_value has consumed it.
        if (!options_ended && arg == "--") {
            options_ended = true;
        } else if (options_ended || arg.size() < 2 || arg[0] != '-') {
            // An empty argument and a lone dash are filters too, because both are shorter than two
            // characters.
            filters.push_back(arg);
        } else if (arg.starts_with("--")) {
            if (auto error = read_long_option(std::string_view(arg).substr(2), cursor, seen)) return error;
        } else {
            if (auto error = read_letters(std::string_view(arg).substr(1), cursor, seen)) return error;
        }
    }
    return std::nullopt;
}

// ---- the steps: occurrences and settings into the configuration ----

// One parse under way: what the command line holds, and the configuration built so far.
struct ParseState {
    // Both references point at objects of parse_command_line or its caller, which outlive the
    // steps.
    const Occurrences& seen;
    const SettingLookup& settings;
    bool unstable = false;  // -Z unstable-options was given, and this build accepts it
    RunConfig config{};
};

// What a step ends the parse with; nothing when the parse goes on.
using StepResult = std::optional<ParseResult>;

std::string gate_error(std::string_view name, std::string_view noun) {
    std::string text = "The \"";
    text += name;
    text += "\" ";
    text += noun;
    text += " is only accepted with -Z unstable-options";
    return text;
}

// Counts by id, so -q with --quiet is a repeat, while --no-capture with --nocapture is not. Only
// skip may occur several times, as its values add up.
StepResult refuse_repeats(ParseState& parse) {
    for (const OptionSpec& option : option_table()) {
        if (option.id != OptionId::skip && parse.seen.all(option.id).size() > 1) {
            // The entry for -Z has no long name, so the message uses its letter.
            const std::string_view name = option.long_name.empty() ? "Z" : option.long_name;
            return CommandLineError{"Option " + quoted_name(name) + " given more than once"};
        }
    }
    return std::nullopt;
}

// Runs before the values are checked, so --help --color=pink still yields the usage request.
StepResult answer_help(ParseState& parse) {
    if (parse.seen.has(OptionId::help)) return UsageRequest{};
    return std::nullopt;
}

StepResult read_unstable(ParseState& parse) {
    if (!parse.seen.has(OptionId::unstable)) return std::nullopt;
    // Asked before the value is looked at, so a build that refuses -Z says so whatever the value
    // is.
    if (!unstable_allowed(parse.settings)) {
        return CommandLineError{"the option `Z` is not accepted by this build of the runner (set " +
                                std::string(SETTING_UNSTABLE) + " to allow it)"};
    }
    if (parse.seen.value(OptionId::unstable) != "unstable-options") {
        return CommandLineError{"Unrecognized option to `Z`"};
    }
    // The steps for gated flags, shuffling and formats read this, so they must come later in
    // STEPS.
    parse.unstable = true;
    return std::nullopt;
}

StepResult read_unstable_flags(ParseState& parse) {
    // The order of this list decides which flag is named when several are given without -Z.
    // Shuffling and the formats check the gate in their own steps.
    for (const OptionId gated : {OptionId::force_run_in_process, OptionId::exclude_should_panic,
                                 OptionId::fail_fast, OptionId::report_time, OptionId::ensure_time}) {
        if (parse.seen.has(gated) && !parse.unstable) {
            return CommandLineError{gate_error(option_spec(gated).long_name, "flag")};
        }
    }
    parse.config.force_in_process = parse.seen.has(OptionId::force_run_in_process);
    parse.config.exclude_should_fail = parse.seen.has(OptionId::exclude_should_panic);
    parse.config.fail_fast = parse.seen.has(OptionId::fail_fast);
    return std::nullopt;
}

StepResult read_time_options(ParseState& parse) {
    // Without either flag time_options stays empty, which is how the rest of the program can tell
    // that times are off. The gate was already checked in read_unstable_flags.
    if (!parse.seen.has(OptionId::report_time) && !parse.seen.has(OptionId::ensure_time)) return std::nullopt;
    TimeOptions times;
    times.error_on_excess = parse.seen.has(OptionId::ensure_time);
    // The pointers lead into times, so a setting that is present replaces the thresholds of its
    // kind, and an absent one leaves the defaults, 50 and 100 ms for unit.
    for (const auto& [name, thresholds] :
         {std::pair{SETTING_TIME_UNIT, &times.unit}, std::pair{SETTING_TIME_INTEGRATION, &times.integration},
          std::pair{SETTING_TIME_DOC, &times.doc}}) {
        const SettingResult<std::optional<TimeThresholds>> setting = time_setting(parse.settings, name);
        // Returned as a SettingFailure, so the caller can tell a bad setting from a bad argument.
        if (const SettingFailure* failure = setting.failure()) return *failure;
        if (setting.value()) *thresholds = *setting.value();
    }
    parse.config.time_options = times;
    return std::nullopt;
}

StepResult read_shuffle(ParseState& parse) {
    if (parse.seen.has(OptionId::shuffle)) {
        if (!parse.unstable) return CommandLineError{gate_error("shuffle", "flag")};
        parse.config.shuffle = true;
    } else if (parse.unstable) {
        // The setting counts only together with -Z unstable-options. Without that it is not
        // consulted, whereas the flag above is an error.
        parse.config.shuffle = shuffle_setting(parse.settings);
    }
    return std::nullopt;
}

// Stores the seed and leaves config.shuffle as the step before set it.
StepResult read_shuffle_seed(ParseState& parse) {
    if (parse.seen.has(OptionId::shuffle_seed)) {
        if (!parse.unstable) return CommandLineError{gate_error("shuffle-seed", "option")};
        const auto parsed = parse_unsigned(parse.seen.value(OptionId::shuffle_seed));
        // parse_unsigned gives either the number or a text with the reason for its failure, and
        // the text goes into the message.
        if (const auto* reason = std::get_if<std::string>(&parsed)) {
            return CommandLineError{"argument for --shuffle-seed must be a number (error: " + *reason + ")"};
        }
        parse.config.shuffle_seed = std::get<std::uint64_t>(parsed);
    } else if (parse.unstable) {
        const SettingResult<std::optional<std::uint64_t>> seed = shuffle_seed_setting(parse.settings);
        if (const SettingFailure* failure = seed.failure()) return *failure;
        parse.config.shuffle_seed = seed.value();
    }
    return std::nullopt;
}

StepResult read_ignored_mode(ParseState& parse) {
    const bool include = parse.seen.has(OptionId::include_ignored);
    const bool only = parse.seen.has(OptionId::ignored);
    if (include && only) {
        return CommandLineError{"the options --include-ignored and --ignored are mutually exclusive"};
    }
    // With neither flag the mode is report; the check above has ruled out both at once.
    parse.config.ignored_mode = include ? IgnoredMode::include
                                : only  ? IgnoredMode::only
                                        : IgnoredMode::report;
    return std::nullopt;
}

StepResult read_capture(ParseState& parse) {
    // The two spellings mean the same, and the setting is consulted only when neither is given.
    parse.config.no_capture = parse.seen.has(OptionId::no_capture) || parse.seen.has(OptionId::nocapture) ||
                              no_capture_setting(parse.settings);
    return std::nullopt;
}

StepResult read_worker_count(ParseState& parse) {
    // An empty worker_count records that no number was asked for.
    if (!parse.seen.has(OptionId::test_threads)) return std::nullopt;
    const auto parsed = parse_unsigned(parse.seen.value(OptionId::test_threads));
    if (const auto* reason = std::get_if<std::string>(&parsed)) {
        return CommandLineError{"argument for --test-threads must be a number > 0 (error: " + *reason + ")"};
    }
    const std::uint64_t count = std::get<std::uint64_t>(parsed);
    // Zero is a valid number to parse_unsigned, so it needs its own check.
    if (count == 0) return CommandLineError{"argument for --test-threads must not be 0"};
    parse.config.worker_count = count;
    return std::nullopt;
}

StepResult read_colour(ParseState& parse) {
    if (!parse.seen.has(OptionId::color)) return std::nullopt;
    const std::string& value = parse.seen.value(OptionId::color);
    if (value == "auto") {
        parse.config.colour = ColourMode::automatic;
    } else if (value == "always") {
        parse.config.colour = ColourMode::always;
    } else if (value == "never") {
        parse.config.colour = ColourMode::never;
    } else {
        return CommandLineError{"argument for --color must be auto, always, or never (was " + value + ")"};
    }
    return std::nullopt;
}

StepResult read_format(ParseState& parse) {
    if (!parse.seen.has(OptionId::format)) {
        // quiet matters only when no format is given: --quiet --format=pretty stays pretty.
        if (parse.seen.has(OptionId::quiet)) parse.config.format = Format::terse;
        return std::nullopt;
    }
    const std::string& value = parse.seen.value(OptionId::format);
    if (value == "pretty") {
        parse.config.format = Format::pretty;
    } else if (value == "terse") {
        parse.config.format = Format::terse;
    } else if (value == "json" || value == "junit") {
        // The message names the format that was asked for, json or junit, and not the option.
        if (!parse.unstable) return CommandLineError{gate_error(value, "format")};
        parse.config.format = value == "json" ? Format::json : Format::junit;
    } else {
        return CommandLineError{"argument for --format must be pretty, terse, json or junit (was " + value +
                                ")"};
    }
    return std::nullopt;
}

StepResult read_plain_options(ParseState& parse) {
    const Occurrences& seen = parse.seen;
    RunConfig& config = parse.config;
    if (seen.has(OptionId::logfile)) config.log_file = seen.value(OptionId::logfile);
    config.list = seen.has(OptionId::list);
    config.exact = seen.has(OptionId::exact);
    // The one option whose values are all kept; without any the list is empty.
    config.skip = seen.all(OptionId::skip);
    config.show_output = seen.has(OptionId::show_output);
    config.run_benchmarks = seen.has(OptionId::bench);
    // Neither flag, or --test alone, runs the cases; --bench alone runs only benchmarks; both
    // together run both.
    config.run_cases = !seen.has(OptionId::bench) || seen.has(OptionId::test);
    return std::nullopt;
}

// In this order: the first fault found is the one reported, and each setting is read only
// once the options before it are known to be sound.
constexpr StepResult (*STEPS[])(ParseState&) = {
    refuse_repeats, answer_help,       read_unstable,     read_unstable_flags, read_time_options,
    read_shuffle,   read_shuffle_seed, read_ignored_mode, read_capture,        read_worker_count,
    read_colour,    read_format,       read_plain_options};

}  // namespace

TimeThresholds TimeOptions::for_kind(CaseKind kind) const {
    switch (kind) {
    case CaseKind::unit: return unit;
    case CaseKind::integration: return integration;
    case CaseKind::documentation_example: return doc;
    case CaseKind::unknown: break;
    }
    // Reached for the unknown kind, which has no configurable thresholds and gets a fixed 60 and
    // 120 seconds.
    return {std::chrono::seconds(60), std::chrono::seconds(120)};
}

ParseResult parse_command_line(const std::vector<std::string>& args, const SettingLookup& settings) {
    Occurrences seen;
    std::vector<std::string> filters;
    if (auto error = read_arguments(args, seen, filters)) return *error;
    ParseState parse{seen, settings};
    parse.config.filters = std::move(filters);
    for (const auto step : STEPS) {
        // Any result ends the parse, so a request for usage stops it in the same way as an error
        // does.
        if (StepResult end = step(parse)) return std::move(*end);
    }
    // config is a member and not a local variable, so without the move it would be copied into the
    // result.
    return std::move(parse.config);
}

}  // namespace runner
