/*
 * Holds the fixed set of command-line options and the lookups over it. The entries sit in id
 * order, which a compile-time check enforces, so option_spec can index by id while the two find
 * functions scan for a long name or a letter. The argument reader in options.cpp takes an entry's
 * hint as the sign of whether a value follows, so an edit here changes the accepted syntax and not
 * only the help. The entries have static storage, so pointers and references to them stay valid.
 */
#include "runner/option_table.hpp"

#include <cstddef>
#include <iterator>

namespace runner {
namespace {

// A new option needs an enumerator in OptionId and an entry at the same place here. OPTION_COUNT
// is computed from shuffle_seed, so an enumerator added behind that one must take over its role
// there.
constexpr OptionSpec OPTIONS[] = {
    {OptionId::include_ignored, "include-ignored", 0, "", true, "Run ignored and not ignored tests"},
    {OptionId::ignored, "ignored", 0, "", true, "Run only ignored tests"},
    {OptionId::force_run_in_process, "force-run-in-process", 0, "", true,
     "Forces tests to run in-process, which matters only when the build aborts on a failure"},
    {OptionId::exclude_should_panic, "exclude-should-panic", 0, "", true,
     "Leaves out the tests that are marked as expected to fail"},
    {OptionId::test, "test", 0, "", true, "Run tests and not benchmarks"},
    {OptionId::bench, "bench", 0, "", true, "Run benchmarks instead of tests"},
    {OptionId::list, "list", 0, "", true, "List all tests and benchmarks"},
    {OptionId::fail_fast, "fail-fast", 0, "", true, "Don't start new tests after the first failure"},
    {OptionId::help, "help", 'h', "", true, "Display this message"},
    {OptionId::logfile, "logfile", 0, "PATH", true, "Write logs to the specified file (deprecated)"},
    {OptionId::no_capture, "no-capture", 0, "", true,
     "don't capture stdout/stderr of each task, allow printing directly"},
    {OptionId::nocapture, "nocapture", 0, "", false, ""},
    {OptionId::test_threads, "test-threads", 0, "n_threads", true,
     "Number of threads used for running tests in parallel"},
    {OptionId::skip, "skip", 0, "FILTER", true,
     "Skip tests whose names contain FILTER (this flag can be used multiple times)"},
    {OptionId::quiet, "quiet", 'q', "", true,
     "Display one character per test instead of one line. Alias to --format=terse"},
    {OptionId::exact, "exact", 0, "", true, "Exactly match filters rather than by substring"},
    {OptionId::color, "color", 0, "auto|always|never", true,
     "Configure coloring of output:\n"
     "auto   = colorize if stdout is a tty and tests are run on serially (default);\n"
     "always = always colorize output;\n"
     "never  = never colorize output;\n"},
    {OptionId::format, "format", 0, "pretty|terse|json|junit", true,
     "Configure formatting of output:\n"
     "pretty = Print verbose output;\n"
     "terse  = Display one character per test;\n"
     "json   = Output a json document;\n"
     "junit  = Output a JUnit document\n"},
    {OptionId::show_output, "show-output", 0, "", true, "Show captured stdout of successful tests"},
    {OptionId::unstable, "", 'Z', "unstable-options", true,
     "Enable flags that only development builds of the runner accept:\n"
     "unstable-options = Allow use of experimental features"},
    // These two are described with the time settings, in the usage text.
    {OptionId::report_time, "report-time", 0, "", true, ""},
    {OptionId::ensure_time, "ensure-time", 0, "", true, ""},
    {OptionId::shuffle, "shuffle", 0, "", true, "Run tests in random order"},
    {OptionId::shuffle_seed, "shuffle-seed", 0, "SEED", true,
     "Run tests in random order; seed the random number generator with SEED"},
};

// The parse finds an option's entry by its place.
constexpr bool in_id_order() {
    for (std::size_t i = 0; i < std::size(OPTIONS); ++i) {
        // Stops at the first entry out of place: if the entries for ids 3 and 4 were exchanged, i
        // = 3 would find 4.
        if (static_cast<std::size_t>(OPTIONS[i].id) != i) return false;
    }
    // The loop alone would accept a table whose last entries are absent, since those before them
    // still match.
    return std::size(OPTIONS) == OPTION_COUNT;
}
static_assert(in_id_order());

}  // namespace

std::span<const OptionSpec> option_table() { return OPTIONS; }

// Indexes without a range check, so id must be one of the enumerators.
const OptionSpec& option_spec(OptionId id) { return OPTIONS[static_cast<std::size_t>(id)]; }

const OptionSpec* find_long_option(std::string_view name) {
    for (const OptionSpec& option : OPTIONS) {
        // The names must match in full. The empty name is skipped because an argument such as --=x
        // asks for it and would otherwise find the -Z entry.
        if (!option.long_name.empty() && option.long_name == name) return &option;
    }
    return nullptr;
}

const OptionSpec* find_letter_option(std::string_view letter) {
    // The caller passes a whole character, so a non-ASCII one arrives as several bytes and matches
    // nothing.
    if (letter.size() != 1) return nullptr;
    for (const OptionSpec& option : OPTIONS) {
        // 0 marks an option without a letter and must not match a null character in the text.
        if (option.letter != 0 && option.letter == letter[0]) return &option;
    }
    return nullptr;
}

}  // namespace runner
