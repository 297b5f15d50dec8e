/*
 * Pins the exact XML text of the JUnit report at two levels. The junit_testcase tests turn one
 * CompletedCase into one element and compare the whole string, covering times, failure kinds,
 * escaping and the choice to show captured output. The JunitForm tests drive a run into a
 * MemoryTarget: run_start, then case_completed for each case, then run_finish. The tests keep the
 * RunTally themselves and hand it to the form, so the counts in the final document come from what
 * was tallied before run_finish. The form's calls return a value that is false on success.
 */
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "runner/report/junit.hpp"
#include "support/descriptors.hpp"
#include "support/memory_target.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using runner::CaseDescriptor;
using selftest::named;
using runner::CaseKind;
using runner::CaseOutcome;
using runner::CompletedCase;
using runner::report::JunitForm;
using runner::report::RunTally;
using Kind = CaseOutcome::Kind;

// The tests pass these descriptors by address, so they sit at file scope and outlast each
// CompletedCase built from them. The kind picks the classname attribute: documentation_example is
// written as "documentation", while the other three kinds keep their own names.
const CaseDescriptor ALPHA = named("alpha_passes", CaseKind::integration);
const CaseDescriptor BETA = named("beta_fails", CaseKind::integration);
const CaseDescriptor UNIT = named("unit_case", CaseKind::unit);
const CaseDescriptor DOC = named("doc_example", CaseKind::documentation_example);
const CaseDescriptor UNKNOWN = named("mystery", CaseKind::unknown);

// The outcome decides the shape of the element. A pass without shown output closes itself, a
// failure holds a failure child of type "assert", and over_time_limit changes that type to
// "timeout". Empty output adds no system-out, even for a failure or when output was asked for. An
// ignored case yields an empty string rather than an element.
TEST(JunitTestcase, ElementByOutcome) {
    const struct {
        const CaseDescriptor* descriptor;
        Kind kind;
        // Within the message attribute the ampersand, the less-than sign, the double quote and the
        // line feed are escaped, while a greater-than sign, "]]>" and a tab stay as they are. The
        // row with a NUL needs the s suffix, since a plain literal would be cut at that byte.
        // Literals such as "a\xff" "b" are split because b is a hex digit and would otherwise be
        // read as part of the escape.
        std::string message;
        // Becomes decimal seconds at full nanosecond precision with trailing zeros dropped:
        // 52'073'000ns gives 0.052073, 1'500ms gives 1.5 and 2s gives 2. An absent time is written
        // as 0.
        std::optional<std::chrono::nanoseconds> elapsed;
        // Each line feed is moved out of the CDATA section and written as a character reference,
        // so "hello\n" becomes a section with hello, the reference, and an empty closing section.
        // A carriage return stays inside the section unchanged.
        std::string captured;
        bool show_output;
        std::string element;
    } rows[] = {
        {&ALPHA, Kind::passed, "", std::nullopt, "", false,
         R"(<testcase classname="integration" name="alpha_passes" time="0"/>)"},
        {&UNIT, Kind::passed, "", 52'073'000ns, "", false,
         R"(<testcase classname="unit" name="unit_case" time="0.052073"/>)"},
        {&DOC, Kind::passed, "", 2s, "", false,
         R"(<testcase classname="documentation" name="doc_example" time="2"/>)"},
        {&UNKNOWN, Kind::passed, "", 1ns, "", false,
         R"(<testcase classname="unknown" name="mystery" time="0.000000001"/>)"},
        // A passing case's output appears only when asked for.
        {&ALPHA, Kind::passed, "", std::nullopt, "hello\n", false,
         R"(<testcase classname="integration" name="alpha_passes" time="0"/>)"},
        {&ALPHA, Kind::passed, "", std::nullopt, "", true,
         R"(<testcase classname="integration" name="alpha_passes" time="0"/>)"},
        {&ALPHA, Kind::passed, "", 843'217'100ns, "hello\n", true,
         R"(<testcase classname="integration" name="alpha_passes" time="0.8432171">)"
         R"(<system-out><![CDATA[hello]]>&#xA;<![CDATA[]]></system-out></testcase>)"},
        {&BETA, Kind::failed, "", std::nullopt, "", false,
         R"(<testcase classname="integration" name="beta_fails" time="0">)"
         R"(<failure type="assert"/></testcase>)"},
        // A failing case's output appears whether asked for or not.
        {&BETA, Kind::failed, "", 123'456s, "\nthread 'beta_fails' panicked\nboom\n", false,
         R"(<testcase classname="integration" name="beta_fails" time="123456">)"
         R"(<failure type="assert"/><system-out><![CDATA[]]>&#xA;)"
         R"(<![CDATA[thread 'beta_fails' panicked]]>&#xA;<![CDATA[boom]]>&#xA;<![CDATA[]]>)"
         R"(</system-out></testcase>)"},
        {&BETA, Kind::failed_with_message, "left & <right>\n \"quoted\" ]]>", std::nullopt, "",
         false,
         R"(<testcase classname="integration" name="beta_fails" time="0">)"
         R"(<failure message="left &amp; &lt;right>&#xA; &quot;quoted&quot; ]]>" type="assert"/>)"
         R"(</testcase>)"},
        {&UNIT, Kind::failed_with_message, "test did not panic as expected", 1'500ms, "out", true,
         R"(<testcase classname="unit" name="unit_case" time="1.5">)"
         R"(<failure message="test did not panic as expected" type="assert"/>)"
         R"(<system-out><![CDATA[out]]></system-out></testcase>)"},
        // Characters no XML document may hold become U+FFFD, in messages and in output.
        {&BETA, Kind::failed_with_message, "bell\x07 esc\x1b[0m nul\0 ffff\xef\xbf\xbf tab\t"s,
         std::nullopt, "a\x01" "b\xef\xbf\xbe" "c\xff" "d\r\n"s, false,
         "<testcase classname=\"integration\" name=\"beta_fails\" time=\"0\">"
         "<failure message=\"bell\xef\xbf\xbd esc\xef\xbf\xbd[0m nul\xef\xbf\xbd "
         "ffff\xef\xbf\xbd tab\t\" type=\"assert\"/>"
         "<system-out><![CDATA[a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xef\xbf\xbd" "d\r]]>&#xA;"
         "<![CDATA[]]></system-out></testcase>"},
        // A message quoting bytes that are not UTF-8 is decoded like the output.
        {&BETA, Kind::failed_with_message, "a\xff" "b", std::nullopt, "", false,
         "<testcase classname=\"integration\" name=\"beta_fails\" time=\"0\">"
         "<failure message=\"a\xef\xbf\xbd" "b\" type=\"assert\"/></testcase>"},
        {&BETA, Kind::over_time_limit, "", 2s, "", false,
         R"(<testcase classname="integration" name="beta_fails" time="2">)"
         R"(<failure type="timeout"/></testcase>)"},
        {&BETA, Kind::over_time_limit, "", 2s, "slow", false,
         R"(<testcase classname="integration" name="beta_fails" time="2">)"
         R"(<failure type="timeout"/><system-out><![CDATA[slow]]></system-out></testcase>)"},
        {&ALPHA, Kind::ignored, "", std::nullopt, "", true, ""},
    };
    for (const auto& row : rows) {
        // The trace prints the expected element when a row fails, which tells apart rows that
        // share a descriptor and a kind.
        SCOPED_TRACE(row.element);
        const CompletedCase completed{row.descriptor, {row.kind, row.message}, row.elapsed,
                                      row.captured};
        EXPECT_EQ(runner::report::junit_testcase(completed, row.show_output), row.element);
    }
}

TEST(JunitTestcase, OutputIsSplitAroundWhatWouldEndOrConfuseASection) {
    // The text holds the sequences that need care: "<?" at the start and at the end, "]]>" alone
    // on a line and after other text, and two line feeds in a row.
    const CompletedCase completed{&BETA, {Kind::failed, {}}, std::nullopt,
                                  "<?xml x?>\n]]>\n\ntail]]><?"};
    // "<?" is cut between its two characters and "]]>" after its second bracket, so neither
    // appears whole inside a section; a reader joins the adjacent sections back together. The two
    // consecutive line feeds become two references with no empty section between them.
    EXPECT_EQ(runner::report::junit_testcase(completed, false),
              R"(<testcase classname="integration" name="beta_fails" time="0">)"
              R"(<failure type="assert"/><system-out><![CDATA[<]]><![CDATA[?xml x?>]]>&#xA;)"
              R"(<![CDATA[]]]]><![CDATA[>]]>&#xA;&#xA;<![CDATA[tail]]]]><![CDATA[><]]>)"
              R"(<![CDATA[?]]></system-out></testcase>)");
}

TEST(JunitForm, NothingButTheDeclarationUntilTheRunFinishes) {
    selftest::MemoryTarget out;
    JunitForm form(out);
    RunTally tally;
    tally.total = 4;
    // Filtered cases leave no mark on the document: tests stays at 4 and is not raised to 7. The
    // 42 given to run_start does not appear either.
    tally.filtered_out = 3;
    ASSERT_FALSE(form.run_start(4, 42));
    const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
    EXPECT_EQ(out.text(), declaration);

    // The lambda returns nothing because the ASSERT macros need a void function, and a failed one
    // leaves only this call, not the whole test. The captured string is gone once the call
    // returns, so the form has to keep whatever run_finish will write.
    const auto complete = [&](const CaseDescriptor& descriptor, CaseOutcome outcome,
                              std::string captured) {
        ASSERT_FALSE(form.case_start(descriptor));
        const CompletedCase completed{&descriptor, outcome, std::nullopt, captured};
        ASSERT_FALSE(form.case_completed(completed, tally));
        // Counting comes after case_completed, so the tally the form sees at that moment does not
        // yet include the case being reported.
        tally.count(completed);
    };
    complete(BETA, {Kind::failed, {}}, "boom\n");
    // A slow-case notice adds nothing to the document, neither now nor at the end.
    ASSERT_FALSE(form.slow_case(ALPHA));
    complete(ALPHA, {Kind::passed, {}}, "quiet\n");
    complete(DOC, {Kind::ignored, {}}, "");
    complete(UNIT, {Kind::failed_with_message, "a<b"}, "");
    EXPECT_EQ(out.text(), declaration);

    // The suite element has no time attribute, so these 845 ms show up nowhere in the expected
    // text.
    tally.elapsed = 845ms;
    ASSERT_FALSE(form.run_finish(tally));
    EXPECT_FALSE(tally.succeeded());
    // Both failure kinds count, giving failures="2". The ignored case is found only in
    // skipped="1", so tests="4" goes with three testcase elements. The text "quiet" is missing
    // because show_output was not turned on. The whole document is a single line ended by one line
    // feed.
    EXPECT_EQ(out.text(),
              R"(<?xml version="1.0" encoding="UTF-8"?><testsuites>)"
              R"(<testsuite name="test" package="test" id="0" errors="0" failures="2" tests="4" )"
              R"(skipped="1" >)"
              R"(<testcase classname="integration" name="beta_fails" time="0">)"
              R"(<failure type="assert"/><system-out><![CDATA[boom]]>&#xA;<![CDATA[]]>)"
              R"(</system-out></testcase>)"
              R"(<testcase classname="integration" name="alpha_passes" time="0"/>)"
              R"(<testcase classname="unit" name="unit_case" time="0">)"
              R"(<failure message="a&lt;b" type="assert"/></testcase>)"
              R"(<system-out/><system-err/></testsuite></testsuites>)"
              "\n");
}

TEST(JunitForm, ShowOutputReachesPassingCases) {
    selftest::MemoryTarget out;
    JunitForm form(out);
    RunTally tally;
    tally.total = 1;
    // The form has no show_output argument of its own and takes the choice from the tally, so it
    // is set before the case is reported.
    tally.show_output = true;
    ASSERT_FALSE(form.run_start(1, std::nullopt));
    ASSERT_FALSE(form.case_completed({&ALPHA, {Kind::passed, {}}, 52'073'000ns, "a\nb"}, tally));
    // The count is set by hand here instead of through count(), since the CompletedCase was a
    // temporary that ended with the call above.
    tally.passed = 1;
    tally.elapsed = 52'073'000ns;
    ASSERT_FALSE(form.run_finish(tally));
    EXPECT_TRUE(tally.succeeded());
    EXPECT_EQ(out.text(),
              R"(<?xml version="1.0" encoding="UTF-8"?><testsuites>)"
              R"(<testsuite name="test" package="test" id="0" errors="0" failures="0" tests="1" )"
              R"(skipped="0" >)"
              R"(<testcase classname="integration" name="alpha_passes" time="0.052073">)"
              R"(<system-out><![CDATA[a]]>&#xA;<![CDATA[b]]></system-out></testcase>)"
              R"(<system-out/><system-err/></testsuite></testsuites>)"
              "\n");
}

TEST(JunitForm, IgnoredOnlyAndEmptyRuns) {
    const struct {
        std::uint64_t ignored;
        std::string document;
    } rows[] = {
        {2, R"(<?xml version="1.0" encoding="UTF-8"?><testsuites>)"
            R"(<testsuite name="test" package="test" id="0" errors="0" failures="0" tests="2" )"
            R"(skipped="2" ><system-out/><system-err/></testsuite></testsuites>)"
            "\n"},
        {0, R"(<?xml version="1.0" encoding="UTF-8"?><testsuites>)"
            R"(<testsuite name="test" package="test" id="0" errors="0" failures="0" tests="0" )"
            R"(skipped="0" ><system-out/><system-err/></testsuite></testsuites>)"
            "\n"},
    };
    // Indexed by the ignored count of a row, so no row may ask for more cases than this array
    // holds.
    const CaseDescriptor skipped[] = {named("first_skipped", CaseKind::integration),
                                      named("second_skipped", CaseKind::unit)};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ignored);
        selftest::MemoryTarget out;
        JunitForm form(out);
        RunTally tally;
        tally.total = row.ignored;
        ASSERT_FALSE(form.run_start(row.ignored, std::nullopt));
        for (std::uint64_t i = 0; i < row.ignored; ++i) {
            // The one second and the "x" are there to show that an ignored case drops both: the
            // expected suite has no testcase element.
            const CompletedCase completed{&skipped[i], {Kind::ignored, {}}, 1s, "x"};
            ASSERT_FALSE(form.case_completed(completed, tally));
            tally.count(completed);
        }
        tally.elapsed = 0ns;
        ASSERT_FALSE(form.run_finish(tally));
        // A run with no failures succeeds even when nothing was executed, including the row with
        // zero cases, which still gets a complete document.
        EXPECT_TRUE(tally.succeeded());
        EXPECT_EQ(out.text(), row.document);
    }
}

}  // namespace
