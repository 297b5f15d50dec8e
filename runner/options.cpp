#include "runner/options.hpp"

#include <array>
#include <cstddef>

namespace runner {
namespace {

enum class Opt {
    include_ignored, ignored, force_run_in_process, exclude_should_panic, test, bench, list,
    fail_fast, help, logfile, no_capture, nocapture, test_threads, skip, quiet, exact, color,
    format, show_output, unstable, report_time, ensure_time, shuffle, shuffle_seed,
};
constexpr std::size_t OPTION_COUNT = static_cast<std::size_t>(Opt::shuffle_seed) + 1;

struct OptionSpec {
    Opt id;
    std::string_view long_name;  // empty for -Z, which has only a letter
    char letter;                 // 0 when there is no short form
    std::string_view hint;       // the value's name; empty when the option takes none
    bool listed;                 // shown in the usage text
    std::string_view description;
};

constexpr std::string_view TIME_SETTINGS_TEXT =
    "The warn time and the critical time of each kind of test come from the environment "
    "settings PRIMER_TEST_TIME_UNIT, PRIMER_TEST_TIME_INTEGRATION and PRIMER_TEST_TIME_DOC.\n"
    "\n"
    "Each holds two numbers of milliseconds separated by a comma, the warn time first: "
    "`500,2000` means 0.5 seconds and 2 seconds.\n";

// In the order of the usage text; the order also decides which repeated option is named.
constexpr OptionSpec OPTIONS[] = {
    {Opt::include_ignored, "include-ignored", 0, "", true, "Run ignored and not ignored tests"},
    {Opt::ignored, "ignored", 0, "", true, "Run only ignored tests"},
    {Opt::force_run_in_process, "force-run-in-process", 0, "", true,
     "Forces tests to run in-process, which matters only when the build aborts on a failure"},
    {Opt::exclude_should_panic, "exclude-should-panic", 0, "", true,
     "Leaves out the tests that are marked as expected to fail"},
    {Opt::test, "test", 0, "", true, "Run tests and not benchmarks"},
    {Opt::bench, "bench", 0, "", true, "Run benchmarks instead of tests"},
    {Opt::list, "list", 0, "", true, "List all tests and benchmarks"},
    {Opt::fail_fast, "fail-fast", 0, "", true, "Don't start new tests after the first failure"},
    {Opt::help, "help", 'h', "", true, "Display this message"},
    {Opt::logfile, "logfile", 0, "PATH", true, "Write logs to the specified file (deprecated)"},
    {Opt::no_capture, "no-capture", 0, "", true,
     "don't capture stdout/stderr of each task, allow printing directly"},
    {Opt::nocapture, "nocapture", 0, "", false, ""},
    {Opt::test_threads, "test-threads", 0, "n_threads", true,
     "Number of threads used for running tests in parallel"},
    {Opt::skip, "skip", 0, "FILTER", true,
     "Skip tests whose names contain FILTER (this flag can be used multiple times)"},
    {Opt::quiet, "quiet", 'q', "", true,
     "Display one character per test instead of one line. Alias to --format=terse"},
    {Opt::exact, "exact", 0, "", true, "Exactly match filters rather than by substring"},
    {Opt::color, "color", 0, "auto|always|never", true,
     "Configure coloring of output:\n"
     "auto   = colorize if stdout is a tty and tests are run on serially (default);\n"
     "always = always colorize output;\n"
     "never  = never colorize output;\n"},
    {Opt::format, "format", 0, "pretty|terse|json|junit", true,
     "Configure formatting of output:\n"
     "pretty = Print verbose output;\n"
     "terse  = Display one character per test;\n"
     "json   = Output a json document;\n"
     "junit  = Output a JUnit document\n"},
    {Opt::show_output, "show-output", 0, "", true, "Show captured stdout of successful tests"},
    {Opt::unstable, "", 'Z', "unstable-options", true,
     "Enable flags that only development builds of the runner accept:\n"
     "unstable-options = Allow use of experimental features"},
    {Opt::report_time, "report-time", 0, "", true, ""},
    {Opt::ensure_time, "ensure-time", 0, "", true, ""},
    {Opt::shuffle, "shuffle", 0, "", true, "Run tests in random order"},
    {Opt::shuffle_seed, "shuffle-seed", 0, "SEED", true,
     "Run tests in random order; seed the random number generator with SEED"},
};

std::string description_of(const OptionSpec& option) {
    if (option.id == Opt::report_time) {
        return "Show execution time of each test.\n\n" + std::string(TIME_SETTINGS_TEXT) +
               "\nNot available for --format=terse";
    }
    if (option.id == Opt::ensure_time) {
        return "Treat excess of the test execution time limit as error.\n\n" +
               std::string(TIME_SETTINGS_TEXT) +
               "\nThe critical time is the limit that a test should not exceed; with this "
               "option a test that reaches it fails.";
    }
    return std::string(option.description);
}

const OptionSpec* find_long(std::string_view name) {
    for (const OptionSpec& option : OPTIONS) {
        if (!option.long_name.empty() && option.long_name == name) return &option;
    }
    return nullptr;
}

const OptionSpec* find_letter(std::string_view letter) {
    if (letter.size() != 1) return nullptr;
    for (const OptionSpec& option : OPTIONS) {
        if (option.letter != 0 && option.letter == letter[0]) return &option;
    }
    return nullptr;
}

// The length of the character starting at pos, so an unknown non-ASCII letter is named
// whole in the error.
std::size_t character_length(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::size_t available = 1;
    while (available < length && pos + available < text.size() &&
           (static_cast<unsigned char>(text[pos + available]) & 0xC0) == 0x80) {
        ++available;
    }
    return available;
}

// Every occurrence of each option, with its value ("" for options without one).
struct Occurrences {
    std::array<std::vector<std::string>, OPTION_COUNT> values;

    void add(Opt id, std::string value) { values[index(id)].push_back(std::move(value)); }
    bool has(Opt id) const { return !values[index(id)].empty(); }
    const std::string& value(Opt id) const { return values[index(id)].front(); }
    const std::vector<std::string>& all(Opt id) const { return values[index(id)]; }
    static std::size_t index(Opt id) { return static_cast<std::size_t>(id); }
};

std::string quoted_name(std::string_view name) {
    std::string text = "'";
    text += name;
    text += "'";
    return text;
}

// Reads the arguments into occurrences and filters; the syntax errors stop it.
std::optional<CommandLineError> read_arguments(const std::vector<std::string>& args,
                                               Occurrences& seen,
                                               std::vector<std::string>& filters) {
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!options_ended && arg == "--") {
            options_ended = true;
            continue;
        }
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            filters.push_back(arg);
            continue;
        }
        // A value that is not attached is the next argument, whatever it looks like.
        const auto next_value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (arg.starts_with("--")) {
            const std::string_view body = std::string_view(arg).substr(2);
            const std::size_t equals = body.find('=');
            const std::string_view name = body.substr(0, equals);
            const OptionSpec* option = name.size() == 1 ? find_letter(name) : find_long(name);
            if (option == nullptr) return CommandLineError{"Unrecognized option: " + quoted_name(name)};
            if (option->hint.empty()) {
                if (equals != std::string_view::npos) {
                    return CommandLineError{"Option " + quoted_name(name) +
                                            " does not take an argument"};
                }
                seen.add(option->id, "");
            } else if (equals != std::string_view::npos) {
                seen.add(option->id, std::string(body.substr(equals + 1)));
            } else if (auto value = next_value()) {
                seen.add(option->id, std::move(*value));
            } else {
                return CommandLineError{"Argument to option " + quoted_name(name) + " missing"};
            }
            continue;
        }
        const std::string_view letters = std::string_view(arg).substr(1);
        for (std::size_t at = 0; at < letters.size();) {
            const std::string_view letter = letters.substr(at, character_length(letters, at));
            at += letter.size();
            const OptionSpec* option = find_letter(letter);
            if (option == nullptr) {
                return CommandLineError{"Unrecognized option: " + quoted_name(letter)};
            }
            if (option->hint.empty()) {
                seen.add(option->id, "");
                continue;
            }
            // A letter that takes a value takes the rest of the argument, or the next one.
            if (at < letters.size()) {
                seen.add(option->id, std::string(letters.substr(at)));
            } else if (auto value = next_value()) {
                seen.add(option->id, std::move(*value));
            } else {
                return CommandLineError{"Argument to option " + quoted_name(letter) + " missing"};
            }
            break;
        }
    }
    return std::nullopt;
}

std::string gate_error(std::string_view name, std::string_view noun) {
    std::string text = "The \"";
    text += name;
    text += "\" ";
    text += noun;
    text += " is only accepted with -Z unstable-options";
    return text;
}

// Wraps one description line into rows of at most 54 characters.
void reflow(std::string_view line, std::vector<std::string>& rows) {
    constexpr std::size_t WIDTH = 54;
    std::string row;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        std::size_t end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view word = line.substr(start, end - start);
        at = end;
        if (!row.empty() && row.size() + 1 + word.size() > WIDTH) {
            rows.push_back(std::move(row));
            row.clear();
        }
        if (!row.empty()) row += ' ';
        row += word;
    }
    if (!row.empty()) rows.push_back(std::move(row));
}

std::string usage_block(const OptionSpec& option) {
    constexpr std::size_t COLUMN = 24;
    std::string prefix = "    ";
    if (option.letter != 0) {
        prefix += '-';
        prefix += option.letter;
        prefix += option.long_name.empty() ? " " : ", ";
    } else {
        prefix += "    ";
    }
    if (!option.long_name.empty()) {
        prefix += "--";
        prefix += option.long_name;
        prefix += ' ';
    }
    prefix += option.hint;

    std::vector<std::string> rows;
    const std::string description = description_of(option);
    const std::size_t first = description.find_first_not_of(" \t\n");
    const std::size_t last = description.find_last_not_of(" \t\n");
    const std::string_view trimmed =
        first == std::string::npos
            ? std::string_view()
            : std::string_view(description).substr(first, last - first + 1);
    for (std::size_t at = 0; at <= trimmed.size();) {
        std::size_t end = trimmed.find('\n', at);
        if (end == std::string_view::npos) end = trimmed.size();
        reflow(trimmed.substr(at, end - at), rows);
        at = end + 1;
    }

    std::string block = prefix;
    const std::string indent(COLUMN, ' ');
    if (prefix.size() < COLUMN) {
        block.append(COLUMN - prefix.size(), ' ');
    } else {
        block += "\n" + indent;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) block += "\n" + indent;
        block += rows[i];
    }
    return block + "\n";
}

}  // namespace

TimeThresholds TimeOptions::for_kind(CaseKind kind) const {
    switch (kind) {
    case CaseKind::unit: return unit;
    case CaseKind::integration: return integration;
    case CaseKind::documentation_example: return doc;
    case CaseKind::unknown: break;
    }
    return {std::chrono::seconds(60), std::chrono::seconds(120)};
}

ParseResult parse_command_line(const std::vector<std::string>& args, const SettingLookup& settings) {
    RunConfig config;
    Occurrences seen;
    if (auto error = read_arguments(args, seen, config.filters)) return *error;

    for (const OptionSpec& option : OPTIONS) {
        if (option.id != Opt::skip && seen.all(option.id).size() > 1) {
            const std::string_view name = option.long_name.empty() ? "Z" : option.long_name;
            return CommandLineError{"Option " + quoted_name(name) + " given more than once"};
        }
    }

    if (seen.has(Opt::help)) return UsageRequest{};

    bool unstable = false;
    if (seen.has(Opt::unstable)) {
        if (!unstable_allowed(settings)) {
            return CommandLineError{
                "the option `Z` is not accepted by this build of the runner (set " +
                std::string(SETTING_UNSTABLE) + " to allow it)"};
        }
        if (seen.value(Opt::unstable) != "unstable-options") {
            return CommandLineError{"Unrecognized option to `Z`"};
        }
        unstable = true;
    }

    for (const Opt gated : {Opt::force_run_in_process, Opt::exclude_should_panic, Opt::fail_fast,
                            Opt::report_time, Opt::ensure_time}) {
        if (seen.has(gated) && !unstable) {
            return CommandLineError{gate_error(OPTIONS[Occurrences::index(gated)].long_name, "flag")};
        }
    }
    config.force_in_process = seen.has(Opt::force_run_in_process);
    config.exclude_should_fail = seen.has(Opt::exclude_should_panic);
    config.fail_fast = seen.has(Opt::fail_fast);

    if (seen.has(Opt::report_time) || seen.has(Opt::ensure_time)) {
        TimeOptions times;
        times.error_on_excess = seen.has(Opt::ensure_time);
        for (const auto& [name, thresholds] : {std::pair{SETTING_TIME_UNIT, &times.unit},
                                               std::pair{SETTING_TIME_INTEGRATION, &times.integration},
                                               std::pair{SETTING_TIME_DOC, &times.doc}}) {
            const SettingResult<std::optional<TimeThresholds>> setting = time_setting(settings, name);
            if (const SettingFailure* failure = setting.failure()) return *failure;
            if (setting.value()) *thresholds = *setting.value();
        }
        config.time_options = times;
    }

    if (seen.has(Opt::shuffle)) {
        if (!unstable) return CommandLineError{gate_error("shuffle", "flag")};
        config.shuffle = true;
    } else if (unstable) {
        config.shuffle = shuffle_setting(settings);
    }

    if (seen.has(Opt::shuffle_seed)) {
        if (!unstable) return CommandLineError{gate_error("shuffle-seed", "option")};
        const auto parsed = parse_unsigned(seen.value(Opt::shuffle_seed));
        if (const auto* reason = std::get_if<std::string>(&parsed)) {
            return CommandLineError{"argument for --shuffle-seed must be a number (error: " +
                                    *reason + ")"};
        }
        config.shuffle_seed = std::get<std::uint64_t>(parsed);
    } else if (unstable) {
        const SettingResult<std::optional<std::uint64_t>> seed = shuffle_seed_setting(settings);
        if (const SettingFailure* failure = seed.failure()) return *failure;
        config.shuffle_seed = seed.value();
    }

    if (seen.has(Opt::include_ignored) && seen.has(Opt::ignored)) {
        return CommandLineError{"the options --include-ignored and --ignored are mutually exclusive"};
    }
    config.ignored_mode = seen.has(Opt::include_ignored) ? IgnoredMode::include
                          : seen.has(Opt::ignored)       ? IgnoredMode::only
                                                         : IgnoredMode::report;

    if (seen.has(Opt::no_capture) || seen.has(Opt::nocapture)) {
        config.no_capture = true;
    } else {
        config.no_capture = no_capture_setting(settings);
    }

    if (seen.has(Opt::test_threads)) {
        const auto parsed = parse_unsigned(seen.value(Opt::test_threads));
        if (const auto* reason = std::get_if<std::string>(&parsed)) {
            return CommandLineError{"argument for --test-threads must be a number > 0 (error: " +
                                    *reason + ")"};
        }
        if (std::get<std::uint64_t>(parsed) == 0) {
            return CommandLineError{"argument for --test-threads must not be 0"};
        }
        config.worker_count = std::get<std::uint64_t>(parsed);
    }

    if (seen.has(Opt::color)) {
        const std::string& value = seen.value(Opt::color);
        if (value == "auto") {
            config.colour = ColourMode::automatic;
        } else if (value == "always") {
            config.colour = ColourMode::always;
        } else if (value == "never") {
            config.colour = ColourMode::never;
        } else {
            return CommandLineError{"argument for --color must be auto, always, or never (was " +
                                    value + ")"};
        }
    }

    if (seen.has(Opt::format)) {
        const std::string& value = seen.value(Opt::format);
        if (value == "pretty") {
            config.format = Format::pretty;
        } else if (value == "terse") {
            config.format = Format::terse;
        } else if (value == "json" || value == "junit") {
            if (!unstable) return CommandLineError{gate_error(value, "format")};
            config.format = value == "json" ? Format::json : Format::junit;
        } else {
            return CommandLineError{
                "argument for --format must be pretty, terse, json or junit (was " + value + ")"};
        }
    } else if (seen.has(Opt::quiet)) {
        config.format = Format::terse;
    }

    if (seen.has(Opt::logfile)) config.log_file = seen.value(Opt::logfile);
    config.list = seen.has(Opt::list);
    config.exact = seen.has(Opt::exact);
    config.skip = seen.all(Opt::skip);
    config.show_output = seen.has(Opt::show_output);
    config.run_benchmarks = seen.has(Opt::bench);
    config.run_cases = !seen.has(Opt::bench) || seen.has(Opt::test);
    return config;
}

std::string usage_text(std::string_view program) {
    std::string text = "Usage: ";
    text += program;
    text += " [OPTIONS] [FILTERS...]\n\nOptions:\n";
    for (const OptionSpec& option : OPTIONS) {
        if (option.listed) text += usage_block(option);
    }
    text += R"(
The FILTER string is tested against the name of every test, and only the tests
whose names contain it are run; with several filters, a test runs when its name
contains any of them.

Tests run in parallel, as many at once as there are processors, unless
`--test-threads` or the PRIMER_TEST_THREADS setting says otherwise; with
`--test-threads 1` they run one after another.

Tests start in alphabetical order of their names unless `--shuffle` is given.
A shuffled run prints its seed; giving that seed to `--shuffle-seed` repeats the
order. Neither option changes how many tests run at once.

The standard output and standard error of each test are captured and shown
only for a failing test, unless `--no-capture` is given or the
PRIMER_TEST_NOCAPTURE setting holds a value other than "0". Writes that go to
the operating system directly, such as logging, are not captured.

Test Attributes:

    A plain test takes no arguments and passes when it returns.
    A benchmark takes one argument, the bencher, and runs only with `--bench`.
    A should-fail test passes only when it fails; it may name a text that its
        failure message must contain.
    An ignored test is skipped unless `--ignored` or `--include-ignored` is
        given.
)";
    return text;
}

}  // namespace runner
