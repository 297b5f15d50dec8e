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

#include "platform/platform.hpp"
#include "support/child.hpp"
#include "support/report_text.hpp"
#include "support/suite.hpp"

namespace {

namespace fs = std::filesystem;
using platform::EnvChange;
using selftest::ChildRun;
using selftest::fault_env;
using selftest::normalised_report;
using selftest::SUITE_SOURCE;
using selftest::take;
using selftest::take_number;

const std::vector<std::string_view>& ALL_CASES = selftest::CASE_NAMES;

// ---- running the suite ----

// Runs the built suite alone, with the unstable options allowed.
ChildRun run_suite(const std::vector<std::string>& args, const std::vector<EnvChange>& changes) {
    std::vector<EnvChange> env = {{"PRIMER_TEST_UNSTABLE", "1"}};
    env.insert(env.end(), changes.begin(), changes.end());
    const selftest::SuiteRun run = selftest::run_built_suite(args, env);
    EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
    return run.child;
}

void expect_ended(const ChildRun& run, std::uint32_t status) {
    EXPECT_EQ(run.stderr_bytes, "");
    EXPECT_EQ(run.status.signal, 0);
    EXPECT_EQ(run.status.code, status);
}

// ---- normalising what differs between runs ----

// The lines of a report, each with its line feed.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t size = end == std::string_view::npos ? text.size() : end + 1;
        lines.emplace_back(text.substr(0, size));
        text.remove_prefix(size);
    }
    return lines;
}

// The line with the value of its exec_time member as N, when that value is a plain decimal.
std::string without_exec_time(const std::string& line) {
    constexpr std::string_view KEY = "\"exec_time\": ";
    const std::size_t at = line.find(KEY);
    if (at == std::string::npos) return line;
    std::string_view rest = std::string_view(line).substr(at + KEY.size());
    const std::size_t before = rest.size();
    if (!take_number(rest)) return line;
    if (take(rest, ".") && !take_number(rest)) return line;
    const std::size_t value_size = before - rest.size();
    return line.substr(0, at + KEY.size()) + "N" + line.substr(at + KEY.size() + value_size);
}

// ---- reading XML ----

struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;  // values as a parser sees them
    std::vector<XmlElement> children;
    std::string text;  // the character data directly inside, sections and references resolved

    std::optional<std::string> attribute(std::string_view key) const {
        for (const auto& [name, value] : attributes) {
            if (name == key) return value;
        }
        return std::nullopt;
    }
};

// Reads a document in the subset of XML 1.0 these reports use: a declaration, elements,
// attributes, references and CDATA sections. It rejects everything else, even comments, so
// what it accepts is well-formed for every conforming parser. Throws std::runtime_error with
// the offset of the first problem.
class XmlReader {
public:
    static XmlElement read_document(std::string_view bytes) {
        XmlReader reader(checked_characters(bytes));
        if (reader.at("<?xml")) reader.read_declaration();
        reader.take_space();
        if (!reader.at("<")) reader.problem("expected the root element");
        XmlElement root = reader.read_element();
        reader.take_space();
        if (reader.pos_ != reader.text_.size()) reader.problem("text after the root element");
        return root;
    }

private:
    explicit XmlReader(std::string text) : text_(std::move(text)) {}

    [[noreturn]] void problem(std::string_view what) const {
        throw std::runtime_error(std::string(what) + " at offset " + std::to_string(pos_));
    }

    static bool is_xml_char(std::uint32_t c) {
        return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
               (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    }

    // Well-formed UTF-8 holding only characters XML allows, with line ends made line feeds
    // as every parser makes them.
    static std::string checked_characters(std::string_view bytes) {
        std::string out;
        for (std::size_t i = 0; i < bytes.size();) {
            const auto lead = static_cast<unsigned char>(bytes[i]);
            const std::size_t size = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                                   : lead >= 0xE0 && lead <= 0xEF ? 3
                                   : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
            if (size == 0 || i + size > bytes.size()) {
                throw std::runtime_error("ill-formed UTF-8 at offset " + std::to_string(i));
            }
            std::uint32_t c = size == 1 ? lead : lead & (0xFF >> (size + 1));
            for (std::size_t k = 1; k < size; ++k) {
                const auto next = static_cast<unsigned char>(bytes[i + k]);
                if ((next & 0xC0) != 0x80) {
                    throw std::runtime_error("ill-formed UTF-8 at offset " + std::to_string(i));
                }
                c = (c << 6) | (next & 0x3F);
            }
            const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            if (c < least[size] || !is_xml_char(c)) {
                throw std::runtime_error("character XML forbids at offset " + std::to_string(i));
            }
            if (c == 0xD) {
                out += '\n';
                if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            } else {
                out.append(bytes.substr(i, size));
            }
            i += size;
        }
        return out;
    }

    bool at(std::string_view piece) const {
        return std::string_view(text_).substr(pos_).starts_with(piece);
    }

    bool take(std::string_view piece) {
        if (!at(piece)) return false;
        pos_ += piece.size();
        return true;
    }

    void expect(std::string_view piece) {
        if (!take(piece)) problem("expected " + std::string(piece));
    }

    bool take_space() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n')) {
            ++pos_;
        }
        return pos_ != start;
    }

    // ASCII names only: the report needs no others, and refusing them is never too lenient.
    std::string read_name() {
        const auto starts = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        };
        const auto continues = [&](char c) {
            return starts(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
        };
        const std::size_t start = pos_;
        if (pos_ >= text_.size() || !starts(text_[pos_])) problem("expected a name");
        while (pos_ < text_.size() && continues(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    static std::string utf8_of(std::uint32_t c) {
        std::string out;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        return out;
    }

    // After the '&': one of the five predefined entities or a character reference.
    std::string read_reference() {
        if (take("#x")) return read_character_reference(16);
        if (take("#")) return read_character_reference(10);
        const std::string name = read_name();
        expect(";");
        const std::pair<std::string_view, std::string_view> known[] = {
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
        for (const auto& [entity, value] : known) {
            if (name == entity) return std::string(value);
        }
        problem("undeclared entity " + name);
    }

    std::string read_character_reference(std::uint32_t base) {
        std::uint32_t c = 0;
        std::size_t digits = 0;
        for (; pos_ < text_.size() && text_[pos_] != ';'; ++pos_, ++digits) {
            const char d = text_[pos_];
            const int value = d >= '0' && d <= '9'                 ? d - '0'
                              : base == 16 && d >= 'a' && d <= 'f' ? d - 'a' + 10
                              : base == 16 && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                                   : -1;
            if (value < 0 || c > 0x10FFFF) problem("bad character reference");
            c = c * base + static_cast<std::uint32_t>(value);
        }
        if (digits == 0 || !is_xml_char(c)) problem("bad character reference");
        expect(";");
        return utf8_of(c);
    }

    std::string read_attribute_value() {
        const char quote = pos_ < text_.size() ? text_[pos_] : '\0';
        if (quote != '"' && quote != '\'') problem("expected a quoted value");
        ++pos_;
        std::string value;
        for (;;) {
            if (pos_ >= text_.size()) problem("unterminated attribute value");
            const char c = text_[pos_];
            if (c == quote) break;
            if (c == '<') problem("'<' in an attribute value");
            ++pos_;
            if (c == '&') {
                value += read_reference();
            } else {
                // A parser turns white space written as itself into spaces.
                value += c == '\t' || c == '\n' ? ' ' : c;
            }
        }
        ++pos_;
        return value;
    }

    void read_declaration() {
        expect("<?xml");
        std::vector<std::pair<std::string, std::string>> pseudo;
        for (;;) {
            const bool spaced = take_space();
            if (take("?>")) break;
            if (!spaced) problem("expected white space in the declaration");
            std::string name = read_name();
            take_space();
            expect("=");
            take_space();
            pseudo.emplace_back(std::move(name), read_attribute_value());
        }
        std::size_t next = 0;
        if (pseudo.empty() || pseudo[0].first != "version" ||
            !pseudo[0].second.starts_with("1.") || pseudo[0].second.size() < 3 ||
            pseudo[0].second.find_first_not_of("0123456789", 2) != std::string::npos) {
            problem("the declaration must start with version 1.x");
        }
        ++next;
        if (next < pseudo.size() && pseudo[next].first == "encoding") ++next;
        if (next < pseudo.size() && pseudo[next].first == "standalone" &&
            (pseudo[next].second == "yes" || pseudo[next].second == "no")) {
            ++next;
        }
        if (next != pseudo.size()) problem("unexpected item in the declaration");
    }

    XmlElement read_element() {
        expect("<");
        XmlElement element;
        element.name = read_name();
        for (;;) {
            const bool spaced = take_space();
            if (take("/>")) return element;
            if (take(">")) break;
            if (!spaced) problem("expected white space before an attribute");
            std::string name = read_name();
            if (element.attribute(name)) problem("attribute " + name + " given twice");
            take_space();
            expect("=");
            take_space();
            element.attributes.emplace_back(std::move(name), read_attribute_value());
        }
        for (;;) {
            if (pos_ >= text_.size()) problem("element " + element.name + " is not closed");
            if (take("<![CDATA[")) {
                const std::size_t end = text_.find("]]>", pos_);
                if (end == std::string::npos) problem("unterminated CDATA section");
                element.text.append(text_, pos_, end - pos_);
                pos_ = end + 3;
            } else if (at("</")) {
                break;
            } else if (at("<!") || at("<?")) {
                problem("markup outside the subset read here");
            } else if (at("<")) {
                element.children.push_back(read_element());
            } else if (take("&")) {
                element.text += read_reference();
            } else if (at("]]>")) {
                problem("']]>' in character data");
            } else {
                element.text += text_[pos_++];
            }
        }
        expect("</");
        if (read_name() != element.name) problem("end tag does not match " + element.name);
        take_space();
        expect(">");
        return element;
    }

    std::string text_;
    std::size_t pos_ = 0;
};

TEST(XmlReader, AcceptsWellFormedAndRejectsTheRest) {
    const XmlElement root = XmlReader::read_document(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a x=\"1&amp;&lt;&#xA;&#65;\" y='q\"'>"
        "t<![CDATA[<]]]]><![CDATA[>&]]>&#xA;<b/>\xc3\xa9<c ></c ></a>\n");
    EXPECT_EQ(root.name, "a");
    EXPECT_EQ(root.attribute("x"), "1&<\nA");
    EXPECT_EQ(root.attribute("y"), "q\"");
    EXPECT_EQ(root.text, "t<]]>&\n\xc3\xa9");
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[1].name, "c");

    const char* const broken[] = {
        "",
        "<a>",
        "<a></b>",
        "<a/><b/>",
        "<a x=\"1\"x=\"2\"/>",
        "<a x=\"1\" x=\"2\"/>",
        "<a x=\"<\"/>",
        "<a x=1/>",
        "<a>&nbsp;</a>",
        "<a>&#0;</a>",
        "<a>&#xFFFF;</a>",
        "<a>]]></a>",
        "<a>&</a>",
        "<a><![CDATA[x</a>",
        "<a>\x01</a>",
        "<a>\xef\xbf\xbe</a>",
        "<a>\xff</a>",
        "<a>\xc0\xaf</a>",
        "<a><?pi?></a>",
        "<?xml version=\"2.0\"?><a/>",
        " <?xml version=\"1.0\"?><a/>",
        "<?xml version=\"1.0\"?><a/>x",
    };
    for (const char* document : broken) {
        EXPECT_THROW(XmlReader::read_document(document), std::runtime_error) << document;
    }
}

// Reads the document, failing the test with the reason when it is not well-formed.
std::optional<XmlElement> parsed_xml(const std::string& document) {
    try {
        return XmlReader::read_document(document);
    } catch (const std::runtime_error& error) {
        ADD_FAILURE() << "not well-formed: " << error.what() << "\n" << document;
        return std::nullopt;
    }
}

// ---- JSON ----

TEST(MachineReportEndToEnd, JsonRunOfOneCase) {
    const ChildRun run = run_suite({"-Zunstable-options", "--format", "json", "blurb"}, {});
    expect_ended(run, 0);
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(run.stdout_bytes)) {
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
        lines.push_back(without_exec_time(line));
    }
    const std::vector<std::string> expected = {
        R"({ "type": "suite", "event": "started", "test_count": 1 })" "\n",
        R"({ "type": "test", "event": "started", "name": "primer_body_contains_verbatim_blurb" })"
        "\n",
        R"({ "type": "test", "name": "primer_body_contains_verbatim_blurb", "event": "ok" })" "\n",
        R"({ "type": "suite", "event": "ok", "passed": 1, "failed": 0, "ignored": 0, )"
        R"("measured": 0, "filtered_out": 6, "exec_time": N })" "\n",
    };
    EXPECT_EQ(lines, expected);
}

TEST(MachineReportEndToEnd, JsonListing) {
    const ChildRun run = run_suite({"-Zunstable-options", "--format", "json", "--list"}, {});
    expect_ended(run, 0);
    const std::vector<std::string> lines = lines_of(run.stdout_bytes);
    ASSERT_EQ(lines.size(), 9u) << run.stdout_bytes;
    EXPECT_EQ(lines[0], R"({ "type": "suite", "event": "discovery" })" "\n");
    EXPECT_EQ(lines[8], R"({ "type": "suite", "event": "completed", "tests": 7, "benchmarks": 0, )"
                        R"("total": 7, "ignored": 0 })" "\n");
    for (std::size_t i = 0; i < ALL_CASES.size(); ++i) {
        const nlohmann::json line = nlohmann::json::parse(lines[i + 1], nullptr, false);
        ASSERT_FALSE(line.is_discarded()) << lines[i + 1];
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
    const ChildRun run = run_suite({"-Zunstable-options", "--format", "json", "sentinel_present_no_emit"},
                                   fault_env("exit=1"));
    expect_ended(run, 101);
    const std::vector<std::string> lines = lines_of(run.stdout_bytes);
    ASSERT_EQ(lines.size(), 4u) << run.stdout_bytes;
    EXPECT_EQ(lines[0], R"({ "type": "suite", "event": "started", "test_count": 1 })" "\n");
    EXPECT_EQ(lines[1], R"({ "type": "test", "event": "started", "name": "sentinel_present_no_emit" })"
                        "\n");
    EXPECT_EQ(without_exec_time(lines[3]),
              R"({ "type": "suite", "event": "failed", "passed": 0, "failed": 1, "ignored": 0, )"
              R"("measured": 0, "filtered_out": 6, "exec_time": N })" "\n");

    const auto completed = nlohmann::ordered_json::parse(lines[2], nullptr, false);
    ASSERT_FALSE(completed.is_discarded()) << lines[2];
    std::vector<std::string> keys;
    for (const auto& item : completed.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "name", "event", "stdout"}));
    EXPECT_EQ(completed.value("type", ""), "test");
    EXPECT_EQ(completed.value("name", ""), "sentinel_present_no_emit");
    EXPECT_EQ(completed.value("event", ""), "failed");
    EXPECT_EQ(normalised_report(completed.value("stdout", "")),
              "\n"
              "thread 'sentinel_present_no_emit' (ID) panicked at " + SUITE_SOURCE + ":L:C:\n"
              "exit non-zero: exit status: 1\n"
              "note: set the environment variable `PRIMER_TEST_BACKTRACE=1` to show a stack trace\n");
}

// ---- JUnit ----

TEST(MachineReportEndToEnd, JunitDocumentOfAPassingRun) {
    const ChildRun run = run_suite({"-Zunstable-options", "--format", "junit"}, {});
    expect_ended(run, 0);
    EXPECT_EQ(run.stdout_bytes,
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
    const std::optional<XmlElement> root = parsed_xml(run.stdout_bytes);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "testsuites");
}

TEST(MachineReportEndToEnd, JunitDocumentWithMeasuredTimesIsWellFormed) {
    const ChildRun run =
        run_suite({"-Zunstable-options", "--format", "junit", "--report-time", "sentinel"}, {});
    expect_ended(run, 0);
    const std::optional<XmlElement> root = parsed_xml(run.stdout_bytes);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->children.size(), 1u);
    std::size_t testcases = 0;
    for (const XmlElement& element : root->children[0].children) {
        if (element.name != "testcase") continue;
        ++testcases;
        const std::string time = element.attribute("time").value_or("");
        std::string_view rest = time;
        EXPECT_TRUE(take_number(rest) && (rest.empty() || (take(rest, ".") && take_number(rest) &&
                                                           rest.empty())))
            << time;
    }
    EXPECT_EQ(testcases, 3u);  // every name holding "sentinel"
}

// The tool's stderr reaches the failure report, so everything awkward for XML is put there.
TEST(MachineReportEndToEnd, JunitDocumentOfAFailureWithAwkwardOutputIsWellFormed) {
    const std::string awkward = "<?pi ]]> \x01\x0b\x1b[31m \"q\" & 'a' \xef\xbf\xbf \xc3\xa9\tend";
    const ChildRun run =
        run_suite({"-Zunstable-options", "--format", "junit",
                   "first_install_emits_primer_and_writes_sentinel"},
                  fault_env("exit=2,stderr=" + awkward));
    expect_ended(run, 101);
    const std::optional<XmlElement> root = parsed_xml(run.stdout_bytes);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->children.size(), 1u);
    const XmlElement& suite = root->children[0];
    EXPECT_EQ(suite.attribute("failures"), "1");
    EXPECT_EQ(suite.attribute("tests"), "1");
    ASSERT_EQ(suite.children.size(), 3u) << run.stdout_bytes;
    const XmlElement& testcase = suite.children[0];
    EXPECT_EQ(testcase.name, "testcase");
    EXPECT_EQ(testcase.attribute("name"), "first_install_emits_primer_and_writes_sentinel");
    ASSERT_EQ(testcase.children.size(), 2u) << run.stdout_bytes;
    EXPECT_EQ(testcase.children[0].name, "failure");
    EXPECT_EQ(testcase.children[0].attribute("type"), "assert");
    EXPECT_EQ(testcase.children[1].name, "system-out");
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
    const ChildRun run = run_suite({"-Zunstable-options", "--format", "junit", "--list"}, {});
    expect_ended(run, 0);
    EXPECT_EQ(run.stdout_bytes, std::string(selftest::LISTING) + "\n7 tests, 0 benchmarks\n");
}

}  // namespace
