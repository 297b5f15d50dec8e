// The report's colour choice: the mode, the terminal, capture, and the environment's
// colour conventions, from an injected environment.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "runner/options.hpp"
#include "runner/report/driver.hpp"
#include "support/memory_target.hpp"

namespace {

using runner::ColourMode;

// Automatic mode colours only when four things hold at once: a terminal, capture left on, NO_COLOR
// unset or empty, and TERM not exactly "dumb". So "dumber" still colours, and the one byte \xff in
// NO_COLOR turns colour off just as "1" does. Always overrides capture and both variables but not
// the missing terminal, hence false for its pipe row.
TEST(ColourChoice, AutoFollowsTheTerminalAndTheEnvironmentAlwaysAndNeverDoNot) {
    // Unset and empty are different inputs here, so the columns are optionals; the empty string is
    // written out as "" in its rows.
    const std::optional<std::string> unset;
    const struct {
        const char* what;
        ColourMode mode;
        bool no_capture;
        bool terminal;
        std::optional<std::string> no_color;
        std::optional<std::string> term;
        bool coloured;
    } rows[] = {
        {"auto, terminal", ColourMode::automatic, false, true, unset, "xterm", true},
        {"auto, terminal, no TERM", ColourMode::automatic, false, true, unset, unset, true},
        {"auto, empty NO_COLOR", ColourMode::automatic, false, true, "", "xterm", true},
        {"auto, NO_COLOR=1", ColourMode::automatic, false, true, "1", "xterm", false},
        {"auto, NO_COLOR=1, no TERM", ColourMode::automatic, false, true, "1", unset, false},
        {"auto, NO_COLOR not text", ColourMode::automatic, false, true, "\xff", "xterm", false},
        {"auto, TERM=dumb", ColourMode::automatic, false, true, unset, "dumb", false},
        {"auto, TERM=dumb, empty NO_COLOR", ColourMode::automatic, false, true, "", "dumb", false},
        {"auto, TERM names another terminal", ColourMode::automatic, false, true, unset, "dumber", true},
        {"auto, pipe", ColourMode::automatic, false, false, unset, "xterm", false},
        {"auto, no capture", ColourMode::automatic, true, true, unset, "xterm", false},
        {"always, terminal, both conventions", ColourMode::always, false, true, "1", "dumb", true},
        {"always, terminal, no capture", ColourMode::always, true, true, unset, unset, true},
        {"always, pipe", ColourMode::always, false, false, unset, "xterm", false},
        {"never, terminal", ColourMode::never, false, true, unset, "xterm", false},
        {"never, pipe", ColourMode::never, false, false, "", unset, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        runner::RunConfig config;
        config.colour = row.mode;
        config.no_capture = row.no_capture;
        // Answers from the current row alone, so the variables of the process running the tests
        // cannot sway a result. Any other name fails the row, which means a newly consulted
        // variable has to be given a column here.
        const auto settings = [&](std::string_view name) -> std::optional<std::string> {
            if (name == "NO_COLOR") return row.no_color;
            if (name == "TERM") return row.term;
            ADD_FAILURE() << "asked for " << name;
            return std::nullopt;
        };
        EXPECT_EQ(runner::report::use_colour(config, row.terminal, settings), row.coloured);
    }
}

// The driver colours by what it is handed of the terminal, never by the process's own.
TEST(ColourChoice, DriverColoursForATerminalItIsHandedAndNotForAPipe) {
    // Lives outside the loop because case_completed is handed its address.
    runner::CaseDescriptor descriptor;
    descriptor.name = "passes";
    const auto no_settings = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    const struct {
        bool terminal;
        const char* expected;
    } rows[] = {
        {true, "\nrunning 1 test\ntest passes ... <green>ok</>\n"},
        {false, "\nrunning 1 test\ntest passes ... ok\n"},
    };
    for (const auto& row : rows) {
        // Both rows use the default configuration and no settings, so the terminal flag is the
        // only thing that can change the text.
        const runner::RunConfig config;
        // A new target for each row keeps the first row's text out of the second's comparison.
        selftest::MemoryTarget out;
        runner::report::RunReport report(config, 1, {out, row.terminal, no_settings});
        // Each step has to return a false value before the next is taken; an ASSERT ends the test
        // there, as text from a broken sequence would tell nothing.
        ASSERT_FALSE(report.run_start(1, std::nullopt));
        ASSERT_FALSE(report.case_start(descriptor));
        ASSERT_FALSE(report.case_completed({&descriptor, {}, std::nullopt, {}}));
        // Compared with no end of run reported, so the expected text stops after the case's line.
        // Colour shows as the tags <green> and </> around "ok".
        EXPECT_EQ(out.text(), row.expected) << (row.terminal ? "a terminal" : "no terminal");
    }
}

}  // namespace
