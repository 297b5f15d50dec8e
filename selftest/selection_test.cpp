/*
 * Pins down how a run's cases are chosen and ordered. A small fixed registry goes through filters,
 * skips, should-fail exclusion and the ignored mode, and the result is turned into names that can
 * be compared as a list. Selection hands out copies, so a cleared ignored mark must not reach the
 * registry's own case. Shuffling comes after selection and depends on the seed and the names'
 * starting order, which is why the registry's ascending byte order is tested as well.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "runner/selection.hpp"
#include "support/descriptors.hpp"

namespace {

using runner::CaseDescriptor;
using runner::IgnoredMode;
using runner::RunConfig;
using runner::ShouldFail;
using selftest::ignored;

// Selection never runs a body, so none is needed.
CaseDescriptor named(std::string_view name, ShouldFail should_fail = {}) {
    // Fields not set here keep their defaults, so a case is neither ignored nor expected to fail
    // unless the caller says so.
    CaseDescriptor descriptor;
    descriptor.name = name;
    descriptor.should_fail = should_fail;
    return descriptor;
}

// The names overlap on purpose: "alpha" is the start of "alpha_beta", "Beta" differs from "beta"
// by case alone, and "eta" lies inside four of them. Adding or renaming a case changes the
// expected lists and the counts below.
const CaseDescriptor UPPER_BETA = named("Beta");
const CaseDescriptor ALPHA = named("alpha");
const CaseDescriptor ALPHA_BETA = named("alpha_beta");
const CaseDescriptor CAFE = named("caf\xc3\xa9");
const CaseDescriptor DELTA = named("delta_should_fail_with", {ShouldFail::Mode::must_fail_with, "boom"});
const CaseDescriptor EPSILON = ignored(named("epsilon_ignored"), std::nullopt);
// Both ignored and expected to fail, so it shows how the two rules combine.
const CaseDescriptor ETA =
    ignored(named("eta_ignored_should_fail", {ShouldFail::Mode::must_fail, {}}), "flaky");
const CaseDescriptor GAMMA = named("gamma_should_fail", {ShouldFail::Mode::must_fail, {}});
const CaseDescriptor ZETA = ignored(named("zeta_ignored_with_reason"), "slow");
// Ascending byte order, as a suite's registry is.
const CaseDescriptor* const REGISTRY[] = {&UPPER_BETA, &ALPHA, &ALPHA_BETA, &CAFE, &DELTA,
                                          &EPSILON,    &ETA,   &GAMMA,      &ZETA};

// The selected names in order, an ignored case marked with its reason (or "-").
std::vector<std::string> selected_names(const RunConfig& config) {
    std::vector<std::string> names;
    for (const CaseDescriptor& c : runner::select_cases(config, REGISTRY)) {
        std::string line(c.name);
        // The mark follows the flag and not the reason: a copy whose flag was cleared still
        // carries its reason, yet shows as a bare name.
        if (c.ignored) line += " [ignored: " + std::string(c.ignore_reason.value_or("-")) + "]";
        names.push_back(line);
    }
    return names;
}

// A case stays when some filter matches it, or there are no filters, and no skip does; exact
// applies to both lists. For example, filter "a" matches seven names, then the skips "alpha" and
// "ignored" take away two each, which leaves three plus "Beta".
TEST(Selection, FiltersSkipsShouldFailAndIgnoredModeSelectInRegistryOrder) {
    // Starts each row from a default config, so a row states only what it changes.
    const auto config = [](auto&& change) {
        RunConfig c;
        change(c);
        return c;
    };
    const struct {
        const char* what;
        RunConfig config;
        std::vector<std::string> expected;
    } rows[] = {
        {"no filters keeps all",
         {},
         {"Beta", "alpha", "alpha_beta", "caf\xc3\xa9", "delta_should_fail_with",
          "epsilon_ignored [ignored: -]", "eta_ignored_should_fail [ignored: flaky]",
          "gamma_should_fail", "zeta_ignored_with_reason [ignored: slow]"}},
        {"substring", config([](RunConfig& c) { c.filters = {"alpha"}; }), {"alpha", "alpha_beta"}},
        {"case-sensitive", config([](RunConfig& c) { c.filters = {"beta"}; }), {"alpha_beta"}},
        {"any filter, registry order", config([](RunConfig& c) { c.filters = {"gamma", "Beta"}; }),
         {"Beta", "gamma_should_fail"}},
        {"byte-wise", config([](RunConfig& c) { c.filters = {"\xc3"}; }), {"caf\xc3\xa9"}},
        {"empty filter matches all names",
         config([](RunConfig& c) { c.filters = {"", "zzz"}; }),
         {"Beta", "alpha", "alpha_beta", "caf\xc3\xa9", "delta_should_fail_with",
          "epsilon_ignored [ignored: -]", "eta_ignored_should_fail [ignored: flaky]",
          "gamma_should_fail", "zeta_ignored_with_reason [ignored: slow]"}},
        {"exact", config([](RunConfig& c) { c.filters = {"alpha"}; c.exact = true; }), {"alpha"}},
        {"exact, no substring", config([](RunConfig& c) { c.filters = {"alph", "Bet"}; c.exact = true; }), {}},
        {"skip substring",
         config([](RunConfig& c) { c.filters = {"a"}; c.skip = {"alpha", "ignored"}; }),
         {"Beta", "caf\xc3\xa9", "delta_should_fail_with", "gamma_should_fail"}},
        {"skip exact",
         config([](RunConfig& c) { c.filters = {"alpha", "Beta"}; c.skip = {"alpha"}; c.exact = true; }),
         {"Beta"}},
        {"skip wins over filter", config([](RunConfig& c) { c.filters = {"alpha"}; c.skip = {"_beta"}; }),
         {"alpha"}},
        {"exclude should-fail",
         config([](RunConfig& c) { c.exclude_should_fail = true; }),
         {"Beta", "alpha", "alpha_beta", "caf\xc3\xa9", "epsilon_ignored [ignored: -]",
          "zeta_ignored_with_reason [ignored: slow]"}},
        {"include ignored clears every mark",
         config([](RunConfig& c) { c.ignored_mode = IgnoredMode::include; }),
         {"Beta", "alpha", "alpha_beta", "caf\xc3\xa9", "delta_should_fail_with", "epsilon_ignored",
          "eta_ignored_should_fail", "gamma_should_fail", "zeta_ignored_with_reason"}},
        {"ignored only, marks cleared",
         config([](RunConfig& c) { c.ignored_mode = IgnoredMode::only; }),
         {"epsilon_ignored", "eta_ignored_should_fail", "zeta_ignored_with_reason"}},
        {"ignored only after a filter",
         config([](RunConfig& c) { c.ignored_mode = IgnoredMode::only; c.filters = {"eta", "Beta"}; }),
         {"eta_ignored_should_fail", "zeta_ignored_with_reason"}},
        {"ignored only after skip and exclude",
         config([](RunConfig& c) {
             // Each rule removes a different case: the mode keeps the three ignored ones, the skip
             // drops zeta, and the exclusion drops eta, which is expected to fail. Only epsilon is
             // left.
             c.ignored_mode = IgnoredMode::only;
             c.skip = {"zeta"};
             c.exclude_should_fail = true;
         }),
         {"epsilon_ignored"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(selected_names(row.config), row.expected) << row.what;
    }
}

// Serves only as an address that the copy can be compared with.
runner::BodyResult never_runs() { return std::string("selection never runs a body"); }

TEST(Selection, CopiesKeepEveryOtherFieldOfTheirCase) {
    CaseDescriptor full = ignored(named("full", {ShouldFail::Mode::must_fail_with, "boom"}), "flaky");
    full.source_file = "tests/full.cpp";
    // Four different numbers, so that two position fields swapped in copying would show.
    full.start_line = 11;
    full.start_col = 12;
    full.end_line = 13;
    full.end_col = 14;
    full.kind = runner::CaseKind::documentation_example;
    full.body = never_runs;
    const CaseDescriptor* const registry[] = {&full};
    // The case is ignored, so all three modes select it, and the size check holds for each.
    for (const IgnoredMode mode : {IgnoredMode::report, IgnoredMode::include, IgnoredMode::only}) {
        RunConfig config;
        config.ignored_mode = mode;
        const std::vector<CaseDescriptor> selected = runner::select_cases(config, registry);
        ASSERT_EQ(selected.size(), 1u) << static_cast<int>(mode);
        const CaseDescriptor& copy = selected[0];
        EXPECT_EQ(copy.name, "full");
        // Only report keeps the mark; in the other two modes the case is meant to run. The reason
        // below stays in every mode.
        EXPECT_EQ(copy.ignored, mode == IgnoredMode::report);
        EXPECT_EQ(copy.ignore_reason, std::optional<std::string_view>("flaky"));
        EXPECT_EQ(copy.source_file, "tests/full.cpp");
        // The extra parentheses keep the commas inside the braces from being read as separate
        // macro arguments.
        EXPECT_EQ((std::vector<std::uint32_t>{copy.start_line, copy.start_col, copy.end_line, copy.end_col}),
                  (std::vector<std::uint32_t>{11, 12, 13, 14}));
        EXPECT_EQ(copy.should_fail.mode, ShouldFail::Mode::must_fail_with);
        EXPECT_EQ(copy.should_fail.expected, "boom");
        EXPECT_EQ(copy.kind, runner::CaseKind::documentation_example);
        EXPECT_EQ(copy.body, &never_runs);
    }
    // The registry points at this very object, so a selection that cleared the mark in place would
    // be seen here.
    EXPECT_TRUE(full.ignored) << "the registry's own case keeps its mark";
}

TEST(Selection, ARunCountsWhatWasLeftOutAndShufflesByItsSeed) {
    RunConfig config;
    // Six of the nine names hold an underscore, so "Beta", "alpha" and "café" are the three left
    // out.
    config.filters = {"_"};
    const runner::Selection plain = runner::select_run(config, REGISTRY);
    EXPECT_EQ(plain.filtered_out, 3u);
    EXPECT_EQ(plain.seed, std::nullopt);
    config.shuffle_seed = 42;
    const runner::Selection shuffled = runner::select_run(config, REGISTRY);
    EXPECT_EQ(shuffled.filtered_out, 3u);
    EXPECT_EQ(shuffled.seed, std::optional<std::uint64_t>(42));
    // The expected order is rebuilt in two steps, selection and then shuffle. This relies on
    // select_cases keeping registry order even though the config now has a seed.
    std::vector<CaseDescriptor> expected = runner::select_cases(config, REGISTRY);
    runner::shuffle_cases(expected, 42);
    // Must stop the test on a mismatch, because the loop below indexes both lists by one length.
    ASSERT_EQ(shuffled.cases.size(), expected.size());
    std::vector<std::string_view> got;
    std::vector<std::string_view> want;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        got.push_back(shuffled.cases[i].name);
        want.push_back(expected[i].name);
    }
    EXPECT_EQ(got, want);
    std::vector<std::string_view> unshuffled;
    for (const CaseDescriptor& c : plain.cases) unshuffled.push_back(c.name);
    // A shuffle may by chance give back the order it was given, so this holds for the chosen seed
    // and not for any seed. Changing the names or the seed means looking at it again.
    EXPECT_NE(got, unshuffled) << "six names and this seed give another order";
}

// Wraps bare names as cases, shuffles those and returns the names in their new order, so the tests
// below can compare plain lists.
std::vector<std::string> shuffled(std::vector<std::string_view> names, std::uint64_t seed) {
    std::vector<CaseDescriptor> cases;
    for (const std::string_view name : names) cases.push_back(named(name));
    runner::shuffle_cases(cases, seed);
    std::vector<std::string> out;
    for (const CaseDescriptor& c : cases) out.emplace_back(c.name);
    return out;
}

// The starting order is part of the input: the same names listed in another order could shuffle
// differently under the same seed.
const std::vector<std::string_view> SEVEN = {"alpha", "bravo", "charlie", "delta",
                                             "echo",  "foxtrot", "golf"};

TEST(Shuffle, OneSeedAndOneSetOfNamesGiveOneOrderOnEveryPlatform) {
    // Written out so that a platform whose generator differs fails here.
    EXPECT_EQ(shuffled(SEVEN, 42), (std::vector<std::string>{"foxtrot", "golf", "bravo", "echo",
                                                              "delta", "charlie", "alpha"}));
    // A second call gives the same order only if no generator state is carried over from the
    // first.
    EXPECT_EQ(shuffled(SEVEN, 42), shuffled(SEVEN, 42));
    // True of these two seeds. Seven names have only 5040 orders, so some pairs of seeds must
    // agree.
    EXPECT_NE(shuffled(SEVEN, 42), shuffled(SEVEN, 43));
}

TEST(Shuffle, EmptyAndSingleSelectionsStayAsTheyAre) {
    // With no cases, a loop bound of size minus one would wrap around in an unsigned type, so the
    // empty list gets its own check.
    EXPECT_EQ(shuffled({}, 7), std::vector<std::string>{});
    EXPECT_EQ(shuffled({"only"}, 7), std::vector<std::string>{"only"});
}

TEST(Shuffle, TheSeedIsTheConfiguredOneElseNoneWithoutShuffle) {
    RunConfig config;
    EXPECT_EQ(runner::shuffle_seed(config), std::nullopt);
    config.shuffle_seed = 99;
    EXPECT_EQ(runner::shuffle_seed(config), std::optional<std::uint64_t>(99));
    // With the configured seed gone and shuffle on, a seed has to be supplied. Its value is not
    // fixed, so only its presence is tested.
    config.shuffle_seed.reset();
    config.shuffle = true;
    EXPECT_TRUE(runner::shuffle_seed(config).has_value());
}

}  // namespace

namespace {

// The order is strict, so equal names fail too. Bytes must compare as unsigned: 0xc3 is 195 and
// comes after "z" at 122, but read as a signed char it would be -61 and come first.
TEST(Registry, NamesMustAscendInByteOrder) {
    const struct {
        const char* first;
        const char* second;
        bool ascend;
    } rows[] = {
        {"a", "b", true},
        {"b", "a", false},
        {"a", "a", false},           // a name twice
        {"Z", "a", true},            // upper case sorts first
        {"a", "a_b", true},          // a prefix first
        {"z", "\xc3\xa9", true},     // bytes above 0x7f after ASCII
        {"\xc3\xa9", "z", false},
    };
    for (const auto& row : rows) {
        const CaseDescriptor pair[] = {named(row.first), named(row.second)};
        EXPECT_EQ(runner::names_ascend(pair), row.ascend) << row.first << " then " << row.second;
        const auto registry = runner::registry_of(pair);
        // registry_of points into the array and keeps its order, even for rows that do not ascend:
        // it neither sorts nor copies. The array therefore has to outlive the registry.
        EXPECT_EQ(registry[0], &pair[0]);
        EXPECT_EQ(registry[1], &pair[1]);
    }
}

}  // namespace
