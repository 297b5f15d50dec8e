/*
 * Builds the help text: a usage line, one block for each listed option in table order, then fixed
 * notes on filters, order and capture. usage_block lays out an option's names on the left and its
 * description in a column on the right. The description comes from description_of, is cut at its
 * line feeds, and goes line by line through reflow, which appends to one shared list of rows.
 */
#include "runner/options.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runner/option_table.hpp"

namespace runner {
namespace {

constexpr std::string_view TIME_SETTINGS_TEXT =
    "The warn time and the critical time of each kind of test come from the environment "
    "settings PRIMER_TEST_TIME_UNIT, PRIMER_TEST_TIME_INTEGRATION and PRIMER_TEST_TIME_DOC.\n"
    "\n"
    "Each holds two numbers of milliseconds separated by a comma, the warn time first: "
    "`500,2000` means 0.5 seconds and 2 seconds.\n";

// Two options get their text here and ignore the table's description; both include
// TIME_SETTINGS_TEXT, so an edit to that text shows up in both.
std::string description_of(const OptionSpec& option) {
    if (option.id == OptionId::report_time) {
        return "Show execution time of each test.\n\n" + std::string(TIME_SETTINGS_TEXT) +
               "\nNot available for --format=terse";
    }
    if (option.id == OptionId::ensure_time) {
        return "Treat excess of the test execution time limit as error.\n\n" +
               std::string(TIME_SETTINGS_TEXT) +
               "\nThe critical time is the limit that a test should not exceed; with this "
               "option a test that reaches it fails.";
    }
    return std::string(option.description);
}

// Wraps one description line into rows of at most 54 characters.
void reflow(std::string_view line, std::vector<std::string>& rows) {
    // With the 24-column indent, a full row ends at column 78.
    constexpr std::size_t WIDTH = 54;
    std::string row;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        // A blank line gives no row, so paragraph breaks in a description do not show.
        if (start == std::string_view::npos) break;
        std::size_t end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view word = line.substr(start, end - start);
        at = end;
        // The 1 is the joining space. A word longer than WIDTH is never split: it gets a row to
        // itself, wider than the limit.
        if (!row.empty() && row.size() + 1 + word.size() > WIDTH) {
            rows.push_back(std::move(row));
            // A moved-from string has an unspecified value, so it is emptied before reuse.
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
        // Stands in for a letter and its comma, so long names line up with and without one.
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
    // A view into description, which must stay alive and unchanged while the rows are built.
    const std::string_view trimmed = first == std::string::npos
                                         ? std::string_view()
                                         : std::string_view(description).substr(first, last - first + 1);
    // An empty description still runs once and adds no row.
    for (std::size_t at = 0; at <= trimmed.size();) {
        std::size_t end = trimmed.find('\n', at);
        if (end == std::string_view::npos) end = trimmed.size();
        reflow(trimmed.substr(at, end - at), rows);
        at = end + 1;
    }

    std::string block = prefix;
    const std::string indent(COLUMN, ' ');
    // A prefix of 23 still leaves one space before the description; from 24 on it starts on the
    // next line. Letter h with name help and no hint makes 15 characters, so 9 spaces follow.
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

std::string usage_text(std::string_view program) {
    std::string text = "Usage: ";
    text += program;
    text += " [OPTIONS] [FILTERS...]\n\nOptions:\n";
    for (const OptionSpec& option : option_table()) {
        if (option.listed) text += usage_block(option);
    }
    // The literal opens with a line feed, which leaves a blank line after the last option.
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
