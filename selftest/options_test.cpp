/*
 * Checks how a command line and its environment settings become a run configuration, a request for
 * the usage text or an error, and checks that text itself. The table test hands its rows'
 * arguments and settings to `outcome`, which parses them and flattens the result to one line; a
 * configuration goes through `differences`, so the expected value is a plain string that shows at
 * once what changed. Settings come from a map and not from the process, so rows share no state and
 * their order is free. The usage text is tested by its layout, then byte for byte, both from the
 * function and from the built suite run as a child.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/path.hpp"
#include "runner/options.hpp"
#include "support/child.hpp"
#include "support/suite.hpp"

namespace {

using runner::RunConfig;

// Only the fields that differ from the defaults, so each row states what it changes.
std::string differences(const RunConfig& c) {
    // An untouched configuration leaves this empty, and the row for no arguments then expects
    // "config: " with its trailing space.
    std::string out;
    // The space goes in front of an item once something is there, so the text neither starts nor
    // ends with one.
    const auto add = [&](const std::string& item) { out += (out.empty() ? "" : " ") + item; };
    // A size above 1 means that something follows the opening bracket, so a comma is due. An empty
    // last item still shows, by its comma: "first", "-" and "" give [first,-,].
    const auto list = [](const std::vector<std::string>& items) {
        std::string text = "[";
        for (const auto& item : items) text += (text.size() > 1 ? "," : "") + item;
        return text + "]";
    };
    // The order of these checks, not the order of the arguments, sets the order of the words.
    // `--shuffle-seed 42 --exclude-should-panic --force-run-in-process` is expected as
    // "exclude-should-fail in-process seed=42", so moving a check here changes the expected text
    // of rows that set several fields.
    if (c.list) add("list");
    if (!c.filters.empty()) add("filters=" + list(c.filters));
    if (c.exact) add("exact");
    if (!c.skip.empty()) add("skip=" + list(c.skip));
    // The mode has one value at a time, so at most one of these two lines adds a word; plain
    // skipping of ignored cases, the default, adds none.
    if (c.ignored_mode == runner::IgnoredMode::include) add("include-ignored");
    if (c.ignored_mode == runner::IgnoredMode::only) add("ignored-only");
    if (c.exclude_should_fail) add("exclude-should-fail");
    // Shown when false, since running the cases is the default. `--bench` alone gives "no-cases
    // benchmarks"; with `--test` beside it the cases stay on and just "benchmarks" is left.
    if (!c.run_cases) add("no-cases");
    if (c.run_benchmarks) add("benchmarks");
    if (c.force_in_process) add("in-process");
    // The option holds a value only when a path was given. The path is shown whole, which is how
    // the row with `out=log.txt` proves that an equals sign inside a separate argument does not
    // split it.
    if (c.log_file) add("logfile=" + *c.log_file);
    if (c.no_capture) add("no-capture");
    if (c.colour == runner::ColourMode::always) add("color=always");
    if (c.colour == runner::ColourMode::never) add("color=never");
    // Indexed by the number of the enumerator, so the names must stand in the order in which
    // `runner::Format` declares its values. A value added there needs its name here at the same
    // place, or the index reads a wrong name or runs past the array.
    const char* formats[] = {"pretty", "terse", "json", "junit"};
    if (c.format != runner::Format::pretty) add(std::string("format=") + formats[static_cast<int>(c.format)]);
    if (c.show_output) add("show-output");
    if (c.shuffle) add("shuffle");
    // The seed is independent of the shuffle flag: `--shuffle-seed 42` gives "seed=42" without
    // "shuffle", while the two environment settings together give "shuffle seed=7". Testing the
    // optional and not its number keeps a seed of 0 visible.
    if (c.shuffle_seed) add("seed=" + std::to_string(*c.shuffle_seed));
    if (c.worker_count) add("threads=" + std::to_string(*c.worker_count));
    if (c.fail_fast) add("fail-fast");
    // Present when either time flag was accepted. Both flags fill the same thresholds, and
    // `error_on_excess` alone tells `--ensure-time` from `--report-time`.
    if (const auto& t = c.time_options) {
        // The warn time comes first, then the critical time, as in the environment settings, so a
        // row's setting can be compared with its result by eye: "+10,10" comes back as "10,10".
        const auto pair = [](const runner::TimeThresholds& p) {
            return std::to_string(p.warn.count()) + "," + std::to_string(p.critical.count());
        };
        // The kinds stand in the order unit, integration, doc, parted by slashes. With no settings
        // the text is "report-time=50,100/500,1000/500,1000"; setting the integration pair to
        // "+10,10" changes the middle part alone.
        add(std::string(t->error_on_excess ? "ensure-time=" : "report-time=") + pair(t->unit) + "/" +
            pair(t->integration) + "/" + pair(t->doc));
    }
    return out;
}

// "config: ...", "usage", "error: ..." or "setting: ..." for one parse.
std::string outcome(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env) {
    // A missing name and an empty value must stay apart. An empty PRIMER_TEST_NOCAPTURE turns
    // capturing off while a missing one leaves it on, and an empty PRIMER_TEST_UNSTABLE is enough
    // to allow `-Z`. Returning an empty string for a missing name would switch both on in every
    // row.
    const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
        // The map compares with plain `std::less<std::string>`, which cannot search by a string
        // view, so the name is copied into a string first.
        const auto found = env.find(std::string(name));
        if (found == env.end()) return std::nullopt;
        return found->second;
    };
    // Kept in a named variable because the pointers that `get_if` gives below point into it.
    const runner::ParseResult result = runner::parse_command_line(args, lookup);
    if (const auto* config = std::get_if<RunConfig>(&result)) return "config: " + differences(*config);
    if (std::holds_alternative<runner::UsageRequest>(result)) return "usage";
    if (const auto* error = std::get_if<runner::CommandLineError>(&result)) return "error: " + error->message;
    // What is left must be a setting failure. Should the result gain another alternative,
    // `std::get` throws here and the test fails, where a default text could have hidden it.
    return "setting: " + std::get<runner::SettingFailure>(result).message;
}

// Goes with the rows that need `-Z` accepted and nothing else from the environment. A row's map is
// its whole environment, so rows with further settings repeat this entry in a map of their own.
const std::map<std::string, std::string> UNSTABLE = {{"PRIMER_TEST_UNSTABLE", "1"}};

// Many rows settle which complaint wins when several apply. An unknown option beats `--help`, but
// `--help` beats a bad value for `--color`. A repeated option is reported before `-Z` is refused,
// and an unstable flag without `-Z` is reported before the settings that belong to it are read, so
// a bad PRIMER_TEST_TIME_UNIT goes unmentioned there.
TEST(CommandLine, ArgumentsGiveTheirConfigurationOrTheirExactError) {
    // An option that needs a value takes the next argument whatever it looks like: `--test-threads
    // --exact` fails on the digits of "--exact". `-q` and `--quiet` count as one option and may
    // not both appear, while `--nocapture` and `--no-capture` may. Thread count
    // 18446744073709551616 is 2^64, one more than 64 bits hold. A time setting is split at its
    // first comma, so "1,2," gives "1" and "2,", and the second part is the one quoted as no
    // number.
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string expected;
    } rows[] = {
        {{}, {}, "config: "},
        {{"first", "-", ""}, {}, "config: filters=[first,-,]"},
        {{"--", "--list", "-q"}, {}, "config: filters=[--list,-q]"},
        {{"--list", "--exact", "--skip", "a", "--skip=b", "--show-output"}, {}, "config: list exact skip=[a,b] show-output"},
        {{"--test-threads", "--exact"}, {}, "error: argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
        {{"--test-threads=+4"}, {}, "config: threads=4"},
        {{"--test-threads", "0"}, {}, "error: argument for --test-threads must not be 0"},
        {{"--test-threads="}, {}, "error: argument for --test-threads must be a number > 0 (error: cannot parse integer from empty string)"},
        {{"--test-threads", "-3"}, {}, "error: argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
        {{"--test-threads", "+"}, {}, "error: argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
        {{"--test-threads", " 2"}, {}, "error: argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
        {{"--test-threads", "18446744073709551616"}, {}, "error: argument for --test-threads must be a number > 0 (error: number too large to fit in target type)"},
        {{"--test-threads"}, {}, "error: Argument to option 'test-threads' missing"},
        {{"--bogus"}, {}, "error: Unrecognized option: 'bogus'"},
        {{"--List"}, {}, "error: Unrecognized option: 'List'"},
        {{"--lis"}, {}, "error: Unrecognized option: 'lis'"},
        {{"--=x"}, {}, "error: Unrecognized option: ''"},
        {{"-x"}, {}, "error: Unrecognized option: 'x'"},
        {{"-q\xc3\xa9"}, {}, "error: Unrecognized option: '\xc3\xa9'"},
        {{"--list=yes"}, {}, "error: Option 'list' does not take an argument"},
        {{"--h=x"}, {}, "error: Option 'h' does not take an argument"},
        {{"--exact", "--exact"}, {}, "error: Option 'exact' given more than once"},
        {{"-q", "--quiet"}, {}, "error: Option 'quiet' given more than once"},
        {{"--nocapture", "--no-capture"}, {}, "config: no-capture"},
        {{"--nocapture", "--nocapture", "--exact", "--exact"}, {}, "error: Option 'nocapture' given more than once"},
        {{"--exact", "--exact", "-Zx", "-Zy"}, {}, "error: Option 'exact' given more than once"},
        {{"-Zx", "-Zy"}, UNSTABLE, "error: Option 'Z' given more than once"},
        {{"--bogus", "--help"}, {}, "error: Unrecognized option: 'bogus'"},
        {{"--help", "--color", "purple"}, {}, "usage"},
        {{"-qh"}, {}, "usage"},
        {{"--h"}, {}, "usage"},
        {{"-q"}, {}, "config: format=terse"},
        {{"-q", "--format", "pretty"}, {}, "config: "},
        {{"--format=terse"}, {}, "config: format=terse"},
        {{"--format", "json"}, {}, "error: The \"json\" format is only accepted with -Z unstable-options"},
        {{"--format", "junit", "-Zunstable-options"}, UNSTABLE, "config: format=junit"},
        {{"--format", "xml"}, {}, "error: argument for --format must be pretty, terse, json or junit (was xml)"},
        {{"--color", "Always"}, {}, "error: argument for --color must be auto, always, or never (was Always)"},
        {{"--color=never"}, {}, "config: color=never"},
        {{"-Z", "unstable-options"}, {}, "error: the option `Z` is not accepted by this build of the runner (set PRIMER_TEST_UNSTABLE to allow it)"},
        {{"-Z", "unstable"}, UNSTABLE, "error: Unrecognized option to `Z`"},
        {{"-Z"}, UNSTABLE, "error: Argument to option 'Z' missing"},
        {{"-qZunstable-options", "--fail-fast"}, UNSTABLE, "config: format=terse fail-fast"},
        {{"--fail-fast"}, {}, "error: The \"fail-fast\" flag is only accepted with -Z unstable-options"},
        {{"--ensure-time", "--force-run-in-process"}, {}, "error: The \"force-run-in-process\" flag is only accepted with -Z unstable-options"},
        {{"--shuffle"}, {{"PRIMER_TEST_SHUFFLE", "1"}}, "error: The \"shuffle\" flag is only accepted with -Z unstable-options"},
        {{"--shuffle-seed", "4"}, {}, "error: The \"shuffle-seed\" option is only accepted with -Z unstable-options"},
        {{"-Zunstable-options", "--shuffle-seed", "x1"}, UNSTABLE, "error: argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
        {{"-Zunstable-options", "--shuffle-seed", "42", "--exclude-should-panic", "--force-run-in-process"}, UNSTABLE, "config: exclude-should-fail in-process seed=42"},
        {{"-Zunstable-options"}, {{"PRIMER_TEST_UNSTABLE", ""}, {"PRIMER_TEST_SHUFFLE", "yes"}, {"PRIMER_TEST_SHUFFLE_SEED", "+7"}}, "config: shuffle seed=7"},
        {{"-Zunstable-options"}, {{"PRIMER_TEST_UNSTABLE", ""}, {"PRIMER_TEST_SHUFFLE", "0"}}, "config: "},
        {{}, {{"PRIMER_TEST_SHUFFLE", "1"}, {"PRIMER_TEST_SHUFFLE_SEED", "x"}}, "config: "},
        {{"-Zunstable-options"}, {{"PRIMER_TEST_UNSTABLE", "1"}, {"PRIMER_TEST_SHUFFLE_SEED", "x"}}, "setting: PRIMER_TEST_SHUFFLE_SEED is `x`, should be a number."},
        {{"--ignored", "--include-ignored"}, {}, "error: the options --include-ignored and --ignored are mutually exclusive"},
        {{"--ignored"}, {}, "config: ignored-only"},
        {{"--include-ignored"}, {}, "config: include-ignored"},
        {{}, {{"PRIMER_TEST_NOCAPTURE", "0"}}, "config: "},
        {{}, {{"PRIMER_TEST_NOCAPTURE", ""}}, "config: no-capture"},
        {{"--bench"}, {}, "config: no-cases benchmarks"},
        {{"--bench", "--test"}, {}, "config: benchmarks"},
        {{"--test"}, {}, "config: "},
        {{"--logfile", "out=log.txt"}, {}, "config: logfile=out=log.txt"},
        {{"-Zunstable-options", "--report-time"}, UNSTABLE, "config: report-time=50,100/500,1000/500,1000"},
        {{"-Zunstable-options", "--ensure-time"}, {{"PRIMER_TEST_UNSTABLE", "1"}, {"PRIMER_TEST_TIME_INTEGRATION", "+10,10"}, {"PRIMER_TEST_TIME_DOC", "1,2,"}}, "setting: Duration value in variable PRIMER_TEST_TIME_DOC is expected to be a number, but got 2,"},
        {{"-Zunstable-options", "--report-time"}, {{"PRIMER_TEST_UNSTABLE", "1"}, {"PRIMER_TEST_TIME_UNIT", "7"}, {"PRIMER_TEST_TIME_DOC", "x"}}, "setting: Duration variable PRIMER_TEST_TIME_UNIT expected to have 2 numbers separated by comma, but got 7"},
        {{"-Zunstable-options", "--report-time"}, {{"PRIMER_TEST_UNSTABLE", "1"}, {"PRIMER_TEST_TIME_UNIT", "7,6"}}, "setting: Test execution warn time should be less or equal to the critical time"},
        {{"-Zunstable-options", "--ensure-time"}, {{"PRIMER_TEST_UNSTABLE", "1"}, {"PRIMER_TEST_TIME_INTEGRATION", "+10,10"}}, "config: ensure-time=50,100/10,10/500,1000"},
        {{"--report-time"}, {{"PRIMER_TEST_TIME_UNIT", "bad"}}, "error: The \"report-time\" flag is only accepted with -Z unstable-options"},
        {{"--color"}, {}, "error: Argument to option 'color' missing"},
        {{std::string(100000, 'a')}, {}, "config: filters=[" + std::string(100000, 'a') + "]"},
        {{"\xff\xfe"}, {}, "config: filters=[\xff\xfe]"},
    };
    // The check does not stop the loop, so one run reports each row that differs.
    for (const auto& row : rows) {
        std::string label;
        // The cut at 40 bytes keeps the row with an argument of 100000 letters from flooding the
        // label. The brackets make an empty argument visible and show where one ends.
        for (const auto& arg : row.args) label += "[" + arg.substr(0, 40) + "] ";
        EXPECT_EQ(outcome(row.args, row.env), row.expected) << label;
    }
}

// The column decides where a description starts. `-Z unstable-options` with its indent is 23
// columns wide, so one space brings it to 24 and the text stays on the line; `--include-ignored`
// is 25 wide, so its text moves down and the option line keeps a trailing space.
TEST(CommandLine, UsageTextFollowsTheLayoutRules) {
    const std::string text = runner::usage_text("./suite");
    EXPECT_TRUE(text.starts_with("Usage: ./suite [OPTIONS] [FILTERS...]\n\nOptions:\n"));
    // Short descriptions follow at column 24; long prefixes push them to the next line.
    for (const char* block : {
             "    -h, --help          Display this message\n",
             "        --logfile PATH  Write logs to the specified file (deprecated)\n",
             "    -Z unstable-options Enable flags that only development builds of the\n"
             "                        runner accept:\n"
             "                        unstable-options = Allow use of experimental features\n",
             "        --include-ignored \n"
             "                        Run ignored and not ignored tests\n",
             "        --skip FILTER   Skip tests whose names contain FILTER (this flag can\n"
             "                        be used multiple times)\n",
             "    -q, --quiet         Display one character per test instead of one line.\n"
             "                        Alias to --format=terse\n",
             "        --color auto|always|never\n"
             "                        Configure coloring of output:\n"
             "                        auto = colorize if stdout is a tty and tests are run\n"
             "                        on serially (default);\n"
             "                        always = always colorize output;\n"
             "                        never = never colorize output;\n",
             "        --shuffle-seed SEED\n"
             "                        Run tests in random order; seed the random number\n"
             "                        generator with SEED\n\n",
         }) {
        // The blocks carry their line ends and indents, so a match also proves where a description
        // wraps, not just its words.
        EXPECT_NE(text.find(block), std::string::npos) << block;
    }
    // The older spelling is accepted by the parser but not listed. The search is case-sensitive,
    // so the PRIMER_TEST_NOCAPTURE setting named in the text does not count as a match.
    EXPECT_EQ(text.find("nocapture"), std::string::npos);
    EXPECT_NE(text.find("\nTest Attributes:\n"), std::string::npos);
    // Every description row fits in 24 + 54 columns.
    std::size_t start = text.find("Options:\n");
    // The first blank line closes the option list; the paragraphs after it follow no column rule
    // and are not measured.
    const std::size_t end = text.find("\n\n", start);
    for (std::size_t at = start; at < end;) {
        const std::size_t next = text.find('\n', at);
        const std::string line = text.substr(at, next - at);
        // Picks the rows that hold nothing but description. Lines that begin with an option have a
        // shorter indent and are passed over.
        if (line.starts_with(std::string(24, ' '))) {
            EXPECT_LE(line.size(), 78u) << line;
        }
        // Steps over the line end. `end` is itself a line end, so the search above finds one for
        // each line in range, and after the last line `at` is `end` + 1, which ends the loop.
        at = next + 1;
    }
}

// The whole usage text after the program's name, byte for byte. Three option lines end in a
// space, which stands in a literal of its own where a raw string would hide it.
constexpr std::string_view USAGE_AFTER_PROGRAM =
    R"( [OPTIONS] [FILTERS...]

Options:
        --include-ignored)"
    " \n"
    R"(                        Run ignored and not ignored tests
        --ignored       Run only ignored tests
        --force-run-in-process)"
    " \n"
    R"(                        Forces tests to run in-process, which matters only
                        when the build aborts on a failure
        --exclude-should-panic)"
    " \n"
    R"(                        Leaves out the tests that are marked as expected to
                        fail
        --test          Run tests and not benchmarks
        --bench         Run benchmarks instead of tests
        --list          List all tests and benchmarks
        --fail-fast     Don't start new tests after the first failure
    -h, --help          Display this message
        --logfile PATH  Write logs to the specified file (deprecated)
        --no-capture    don't capture stdout/stderr of each task, allow
                        printing directly
        --test-threads n_threads
                        Number of threads used for running tests in parallel
        --skip FILTER   Skip tests whose names contain FILTER (this flag can
                        be used multiple times)
    -q, --quiet         Display one character per test instead of one line.
                        Alias to --format=terse
        --exact         Exactly match filters rather than by substring
        --color auto|always|never
                        Configure coloring of output:
                        auto = colorize if stdout is a tty and tests are run
                        on serially (default);
                        always = always colorize output;
                        never = never colorize output;
        --format pretty|terse|json|junit
                        Configure formatting of output:
                        pretty = Print verbose output;
                        terse = Display one character per test;
                        json = Output a json document;
                        junit = Output a JUnit document
        --show-output   Show captured stdout of successful tests
    -Z unstable-options Enable flags that only development builds of the
                        runner accept:
                        unstable-options = Allow use of experimental features
        --report-time   Show execution time of each test.
                        The warn time and the critical time of each kind of
                        test come from the environment settings
                        PRIMER_TEST_TIME_UNIT, PRIMER_TEST_TIME_INTEGRATION
                        and PRIMER_TEST_TIME_DOC.
                        Each holds two numbers of milliseconds separated by a
                        comma, the warn time first: `500,2000` means 0.5
                        seconds and 2 seconds.
                        Not available for --format=terse
        --ensure-time   Treat excess of the test execution time limit as
                        error.
                        The warn time and the critical time of each kind of
                        test come from the environment settings
                        PRIMER_TEST_TIME_UNIT, PRIMER_TEST_TIME_INTEGRATION
                        and PRIMER_TEST_TIME_DOC.
                        Each holds two numbers of milliseconds separated by a
                        comma, the warn time first: `500,2000` means 0.5
                        seconds and 2 seconds.
                        The critical time is the limit that a test should not
                        exceed; with this option a test that reaches it fails.
        --shuffle       Run tests in random order
        --shuffle-seed SEED
                        Run tests in random order; seed the random number
                        generator with SEED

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

// Any change to an option, its description or the wrapping has to be made in the literal above
// too. The layout test before this one tells which rule broke; this one catches everything else.
TEST(CommandLine, UsageTextIsExactlyThisAndTheSuiteWritesItForHelp) {
    // The view is turned into a string because a string and a string view cannot be joined with
    // `+`.
    EXPECT_EQ(runner::usage_text("./suite"), "Usage: ./suite" + std::string(USAGE_AFTER_PROGRAM));

    // The built suite names itself as it was started, writes the text on stdout alone and passes.
    for (const char* asked : {"--help", "-h"}) {
        SCOPED_TRACE(asked);
        const selftest::SuiteRun run = selftest::run_built_suite({asked});
        // The usage line repeats the path the child was started with, so the expected text is
        // built from that same path and not from a fixed name.
        const std::string program = platform::utf8_of(selftest::built_program("primer_first_run"));
        EXPECT_EQ(run.child.stdout_bytes, "Usage: " + program + std::string(USAGE_AFTER_PROGRAM));
        selftest::expect_ended(run, 0);
    }
}

// The result is either the number or the text of the error. Asking `std::get` for the wrong one
// throws, so a parse that wrongly succeeds or fails also fails the test.
TEST(CommandLine, NumbersParseWithOnePlusSign) {
    // The largest value that 64 bits hold, 2^64 - 1, must still pass, with its plus sign not
    // counted as a digit.
    EXPECT_EQ(std::get<std::uint64_t>(runner::parse_unsigned("+18446744073709551615")),
              18446744073709551615ULL);
    // One plus sign is taken off; the second is then read as a digit and refused.
    EXPECT_EQ(std::get<std::string>(runner::parse_unsigned("++1")), "invalid digit found in string");
    // Two faults in one text, and the one met first from the left is reported. Nineteen nines
    // still fit in 64 bits, the twentieth does not, and the `x` behind it is never reached.
    EXPECT_EQ(std::get<std::string>(runner::parse_unsigned("99999999999999999999x")),
              "number too large to fit in target type");
}

}  // namespace
