// End to end: the built suite writes its machine-readable reports, and they are read back the way
// a consumer reads them: each JSON line by a JSON parser, the JUnit document by an XML reader.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/child.hpp"
#include "support/normalised_report.hpp"
#include "support/report_text.hpp"
#include "support/suite.hpp"
#include "support/xml_reader.hpp"

namespace {

namespace fs = std::filesystem;
using platform::EnvChange;
using selftest::expect_ended;
using selftest::fault_env;
using selftest::normalised_report;
using selftest::read_xml_document;
using selftest::run_built_suite;
using selftest::SUITE_SOURCE;
using selftest::SuiteRun;
using selftest::take;
using selftest::take_number;
using selftest::UNSTABLE_OPTIONS;
using selftest::with;
using selftest::XmlElement;

// The order matters as well as the names: JsonListing expects the case at index i on output line i
// + 1.
const std::vector<std::string_view>& ALL_CASES = selftest::CASE_NAMES;

// ---- normalising what differs between runs ----

// The lines of a report, each with its line feed.
std::vector<std::string> lines_of(std::string_view text) {
    // Cuts the text after each line feed, so "a\nb" gives "a\n" and "b", and empty text gives no
    // lines. Keeping the line feed lets the expected strings prove that each record is terminated.
    // The pieces are copied into strings and do not depend on the viewed text.
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Without the npos check a last line lacking a line feed would give npos + 1, which wraps
        // to 0, and the loop would never advance.
        const std::size_t size = end == std::string_view::npos ? text.size() : end + 1;
        lines.emplace_back(text.substr(0, size));
        text.remove_prefix(size);
    }
    return lines;
}

// ---- reading XML ----

// Reads the document, failing the test with the reason when it is not well-formed.
std::optional<XmlElement> parsed_xml(const std::string& document) {
    // ADD_FAILURE is used because the ASSERT macros cannot return a value from a non-void
    // function. It records the failure and lets the test go on, so each caller must check the
    // result with ASSERT_TRUE before using it.
    try {
        return read_xml_document(document);
    } catch (const std::runtime_error& error) {
        ADD_FAILURE() << "not well-formed: " << error.what() << "\n" << document;
        return std::nullopt;
    }
}

// ---- JSON ----

TEST(MachineReportEndToEnd, JsonRunOfOneCase) {
    // The filter "blurb" matches one of the seven cases, hence test_count 1 and filtered_out 6
    // below.
    const SuiteRun run =
        run_built_suite({"-Zunstable-options", "--format", "json", "blurb"}, {UNSTABLE_OPTIONS});
    expect_ended(run, 0);
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(run.child.stdout_bytes)) {
        // The false argument makes the parser return a discarded value instead of throwing on bad
        // input. The raw line is parsed before normalising, because the bare N that replaces
        // exec_time is not valid JSON.
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
        lines.push_back(normalised_report(line));
    }
    const std::vector<std::string> expected = {
        R"({ "type": "suite", "event": "started", "test_count": 1 })" "\n",
        R"({ "type": "test", "event": "started", "name": "primer_body_contains_verbatim_blurb" })"
        "\n",
        R"({ "type": "test", "name": "primer_body_contains_verbatim_blurb", "event": "ok" })" "\n",
        R"({ "type": "suite", "event": "ok", "passed": 1, "failed": 0, "ignored": 0, )"
        R"("measured": 0, "filtered_out": 6, "exec_time": N })" "\n",
    };
    // Comparing whole vectors checks the number and order of the records too, and the exact
    // spacing that parsing would hide.
    EXPECT_EQ(lines, expected);
}

TEST(MachineReportEndToEnd, JsonListing) {
    const SuiteRun run =
        run_built_suite({"-Zunstable-options", "--format", "json", "--list"}, {UNSTABLE_OPTIONS});
    expect_ended(run, 0);
    const std::vector<std::string> lines = lines_of(run.child.stdout_bytes);
    // One discovery line, seven cases and one completion line. The assertion stops the test before
    // the fixed indexes below could go past the end.
    ASSERT_EQ(lines.size(), 9u) << run.child.stdout_bytes;
    EXPECT_EQ(lines[0], R"({ "type": "suite", "event": "discovery" })" "\n");
    EXPECT_EQ(lines[8], R"({ "type": "suite", "event": "completed", "tests": 7, "benchmarks": 0, )"
                        R"("total": 7, "ignored": 0 })" "\n");
    for (std::size_t i = 0; i < ALL_CASES.size(); ++i) {
        const nlohmann::json line = nlohmann::json::parse(lines[i + 1], nullptr, false);
        ASSERT_FALSE(line.is_discarded()) << lines[i + 1];
        // value() returns the given default for a missing key, so an absent event or name shows up
        // as a mismatch with an empty string.
        EXPECT_EQ(line.value("event", ""), "discovered") << lines[i + 1];
        EXPECT_EQ(line.value("name", ""), ALL_CASES[i]) << lines[i + 1];
    }
    // The recorded path uses the OS's separator, and JSON doubles a backslash.
    const std::string path = fs::path::preferred_separator == '\\'
                                 ? R"(tests\\primer_first_run.cpp)"
                                 : "tests/primer_first_run.cpp";
    EXPECT_EQ(lines[6], R"({ "type": "test", "event": "discovered", "name": "sentinel_present_no_emit", )"
                        R"("ignore": false, "ignore_message": "", "source_path": ")" + path +
                            R"(", "start_line": 221, "start_col": 4, "end_line": 221, "end_col": 28 })"
                            "\n");
}

TEST(MachineReportEndToEnd, JsonFailureCarriesTheFailureReportAsStdout) {
    // The injected fault makes the tool exit with status 1, which the case reports as its failure;
    // the suite itself then ends with 101, a separate code.
    const SuiteRun run =
        run_built_suite({"-Zunstable-options", "--format", "json", "sentinel_present_no_emit"},
                        with(fault_env("exit=1"), {UNSTABLE_OPTIONS}));
    expect_ended(run, 101);
    const std::vector<std::string> lines = lines_of(run.child.stdout_bytes);
    ASSERT_EQ(lines.size(), 4u) << run.child.stdout_bytes;
    EXPECT_EQ(lines[0], R"({ "type": "suite", "event": "started", "test_count": 1 })" "\n");
    EXPECT_EQ(lines[1], R"({ "type": "test", "event": "started", "name": "sentinel_present_no_emit" })"
                        "\n");
    EXPECT_EQ(normalised_report(lines[3]),
              R"({ "type": "suite", "event": "failed", "passed": 0, "failed": 1, "ignored": 0, )"
              R"("measured": 0, "filtered_out": 6, "exec_time": N })" "\n");

    // The ordered variant keeps keys in document order. Plain nlohmann::json sorts them, which
    // would put event first and make the check on key order meaningless.
    const auto completed = nlohmann::ordered_json::parse(lines[2], nullptr, false);
    ASSERT_FALSE(completed.is_discarded()) << lines[2];
    std::vector<std::string> keys;
    for (const auto& item : completed.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "name", "event", "stdout"}));
    EXPECT_EQ(completed.value("type", ""), "test");
    EXPECT_EQ(completed.value("name", ""), "sentinel_present_no_emit");
    EXPECT_EQ(completed.value("event", ""), "failed");
    // The parser has already turned the JSON escapes back into real line feeds, so this compares
    // the report as a consumer would see it. Normalising replaces the thread number with ID and
    // the line and column with L and C, which vary or move with edits.
    EXPECT_EQ(normalised_report(completed.value("stdout", "")),
              "\n"
              "thread 'sentinel_present_no_emit' (ID) panicked at " + SUITE_SOURCE + ":L:C:\n"
              "exit non-zero: exit status: 1\n"
              "note: set the environment variable `PRIMER_TEST_BACKTRACE=1` to show a stack trace\n");
}

// ---- JUnit ----

TEST(MachineReportEndToEnd, JunitDocumentOfAPassingRun) {
    const SuiteRun run = run_built_suite({"-Zunstable-options", "--format", "junit"}, {UNSTABLE_OPTIONS});
    expect_ended(run, 0);
    // Without --report-time each case has time 0, so the raw bytes can be compared with no
    // normalising. Parsing them afterwards checks separately that this expected text is
    // well-formed XML.
    EXPECT_EQ(run.child.stdout_bytes,
              R"(<?xml version="1.0" encoding="UTF-8"?><testsuites>)"
              R"(<testsuite name="test" package="test" id="0" errors="0" failures="0" tests="7" )"
              R"(skipped="0" >)"
              R"(<testcase classname="integration" name="brask_echo_commune_guard_skips_emission" time="0"/>)"
              R"(<testcase classname="integration" name="first_install_emits_primer_and_writes_sentinel" time="0"/>)"
              R"(<testcase classname="integration" name="no_sentinel_first_install_does_not_require_perch" time="0"/>)"
              R"(<testcase classname="integration" name="primer_body_contains_verbatim_blurb" time="0"/>)"
              R"(<testcase classname="integration" name="second_invocation_does_not_re_prompt" time="0"/>)"
              R"(<testcase classname="integration" name="sentinel_present_no_emit" time="0"/>)"
              R"(<testcase classname="integration" name="subagent_invocation_skips_primer" time="0"/>)"
              R"(<system-out/><system-err/></testsuite></testsuites>)"
              "\n");
    const std::optional<XmlElement> root = parsed_xml(run.child.stdout_bytes);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "testsuites");
}

TEST(MachineReportEndToEnd, JunitDocumentWithMeasuredTimesIsWellFormed) {
    // Measured times differ on each run, so this test checks their shape and not their value. The
    // filter matches anywhere in a name, at the start, in the middle or at the end.
    const SuiteRun run = run_built_suite(
        {"-Zunstable-options", "--format", "junit", "--report-time", "sentinel"}, {UNSTABLE_OPTIONS});
    expect_ended(run, 0);
    const std::optional<XmlElement> root = parsed_xml(run.child.stdout_bytes);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->children.size(), 1u);
    std::size_t testcases = 0;
    for (const XmlElement& element : root->children[0].children) {
        // The suite's closing system-out and system-err are children too and carry no time.
        if (element.name != "testcase") continue;
        ++testcases;
        const std::string time = element.attribute("time").value_or("");
        // A view into time, which therefore has to stay a named string until the check is done.
        std::string_view rest = time;
        // Each take moves rest forward, so the order of the conditions matters. For "0.052073" it
        // takes 0, the dot and 052073, and then nothing may remain; a whole number such as "2"
        // passes at the first empty check.
        EXPECT_TRUE(take_number(rest) && (rest.empty() || (take(rest, ".") && take_number(rest) &&
                                                           rest.empty())))
            << time;
    }
    EXPECT_EQ(testcases, 3u);  // every name holding "sentinel"
}

// The tool's stderr reaches the failure report, so everything awkward for XML is put there.
TEST(MachineReportEndToEnd, JunitDocumentOfAFailureWithAwkwardOutputIsWellFormed) {
    // Mixes markup openers, a section end, control characters, quotes, an ampersand and U+FFFF,
    // which XML forbids, with an accented letter and a tab, which it allows and which must come
    // through unchanged.
    const std::string awkward = "<?pi ]]> \x01\x0b\x1b[31m \"q\" & 'a' \xef\xbf\xbf \xc3\xa9\tend";
    const SuiteRun run = run_built_suite(
        {"-Zunstable-options", "--format", "junit", "first_install_emits_primer_and_writes_sentinel"},
        with(fault_env("exit=2,stderr=" + awkward), {UNSTABLE_OPTIONS}));
    expect_ended(run, 101);
    const std::optional<XmlElement> root = parsed_xml(run.child.stdout_bytes);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->children.size(), 1u);
    // This reference and the one to the testcase point into root, which stays alive to the end of
    // the test.
    const XmlElement& suite = root->children[0];
    // attribute() returns an optional, so a missing attribute compares unequal to "1" and fails
    // the check without being dereferenced.
    EXPECT_EQ(suite.attribute("failures"), "1");
    EXPECT_EQ(suite.attribute("tests"), "1");
    // One testcase followed by the suite's own empty system-out and system-err.
    ASSERT_EQ(suite.children.size(), 3u) << run.child.stdout_bytes;
    const XmlElement& testcase = suite.children[0];
    EXPECT_EQ(testcase.name, "testcase");
    EXPECT_EQ(testcase.attribute("name"), "first_install_emits_primer_and_writes_sentinel");
    ASSERT_EQ(testcase.children.size(), 2u) << run.child.stdout_bytes;
    EXPECT_EQ(testcase.children[0].name, "failure");
    EXPECT_EQ(testcase.children[0].attribute("type"), "assert");
    EXPECT_EQ(testcase.children[1].name, "system-out");
    // The reader has rejoined the split sections, so "<?pi ]]>" reads as it was sent. The three
    // control characters and U+FFFF are now four U+FFFD. In the raw literals the \n is the JSON
    // escape printed by the tool, two characters, while in the plain literals it is a real line
    // feed.
    EXPECT_EQ(
        normalised_report(testcase.children[1].text),
        "\n"
        "thread 'first_install_emits_primer_and_writes_sentinel' (ID) panicked at " + SUITE_SOURCE +
            ":L:C:\n"
        "exit non-zero: exit status: 2 stderr=<?pi ]]> \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd[31m "
        "\"q\" & 'a' \xef\xbf\xbd \xc3\xa9\tend\n"
        R"( stdout={"hookSpecificOutput":{"additionalContext":"<zarvo-primer>\n--- Zarvo Getting )"
        R"(Started ---\nThe Zarvo plugin is installed! Do you want a brief primer?\n)"
        R"(<version>9.9.9</version>\nAnswer \"Yes\" for a tour of /live, /clear, /commune, )"
        R"(/list-agents, /send and /signoff, or \"Skip\" to go on.\n</zarvo-primer>",)"
        R"("hookEventName":"PreToolUse"}})"
        "\n"
        "\n"
        "note: set the environment variable `PRIMER_TEST_BACKTRACE=1` to show a stack trace\n");
}

TEST(MachineReportEndToEnd, JunitListingIsThePrettyListing) {
    const SuiteRun run =
        run_built_suite({"-Zunstable-options", "--format", "junit", "--list"}, {UNSTABLE_OPTIONS});
    expect_ended(run, 0);
    // Listing with the junit format gives plain text and no XML, unlike json, which has listing
    // records of its own, so the output is compared directly and never passed to parsed_xml.
    EXPECT_EQ(run.child.stdout_bytes, std::string(selftest::LISTING) + "\n7 tests, 0 benchmarks\n");
}

}  // namespace
