// Captured output read back from the JUnit document by a real XML reader: whatever the text
// holds of the markup the character-data form splits around, the reader gets every byte back;
// and a whole report of the built suite reads at the reader's default options.
// Built only where the XML library is found (not in the Windows cross build).

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "platform/process.hpp"
#include "runner/report/junit.hpp"
#include "support/descriptors.hpp"
#include "support/suite.hpp"
#include "support/xml_reader.hpp"

namespace {

using runner::CaseOutcome;
using runner::CompletedCase;

const runner::CaseDescriptor CASE = selftest::named("reads_back", runner::CaseKind::integration);

using Document = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// The text of the case's system-out element as the reader sees it, or nothing when the
// element is not well-formed or has no such child.
std::optional<std::string> system_out_as_read(const std::string& element) {
    const Document document(
        xmlReadMemory(element.data(), static_cast<int>(element.size()), nullptr, "UTF-8",
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (!document) return std::nullopt;
    for (xmlNode* child = xmlDocGetRootElement(document.get())->children; child != nullptr;
         child = child->next) {
        if (child->type != XML_ELEMENT_NODE ||
            std::string_view(reinterpret_cast<const char*>(child->name)) != "system-out")
            continue;
        const std::unique_ptr<xmlChar, void (*)(void*)> content(xmlNodeGetContent(child),
                                                               [](void* p) { xmlFree(p); });
        return std::string(reinterpret_cast<const char*>(content.get()));
    }
    return std::nullopt;
}

// The same as the selftest's own reader sees it, which the end-to-end tests read the
// document with.
std::optional<std::string> system_out_as_selftest_reads(const std::string& element) {
    try {
        for (const selftest::XmlElement& child : selftest::read_xml_document(element).children) {
            if (child.name == "system-out") return child.text;
        }
    } catch (const std::runtime_error&) {
        // Not well-formed for it: nothing, as from the library.
    }
    return std::nullopt;
}

// A failing case, so its output is written whatever the show-output flag says. Both readers
// must see the same text.
std::optional<std::string> read_back(const std::string& captured) {
    CompletedCase completed;
    completed.descriptor = &CASE;
    completed.outcome.kind = CaseOutcome::Kind::failed;
    completed.captured = captured;
    const std::string element = runner::report::junit_testcase(completed, false);
    EXPECT_EQ(element.find('\n'), std::string::npos) << element;
    const std::optional<std::string> text = system_out_as_read(element);
    EXPECT_EQ(system_out_as_selftest_reads(element), text) << element;
    return text;
}

TEST(CdataReadBack, TextsBuiltOfMarkupPiecesReadBackExactly) {
    // What the character-data form splits around or could mistake for its own sections, and
    // a few plain characters between them. No carriage return: every reader turns it into a
    // line feed.
    const std::string_view PIECES[] = {
        "]]>", "<?", "<![CDATA[", "\n", "]", "]]", ">", "<", "?", "!", "[", "CDATA",
        "<![CDATA[]]>", "&", "&#xA;", "a", " ", "\t", "\xc3\xa9",
    };
    // Fixed, so a failure shows the same text on every run.
    std::mt19937 random(14);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(PIECES) - 1);
    std::uniform_int_distribution<int> length(1, 12);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        for (int i = length(random); i > 0; --i) text += PIECES[piece(random)];
        ASSERT_EQ(read_back(text), text) << "round " << round << ": " << testing::PrintToString(text);
    }
}

TEST(CdataReadBack, EdgeTextsReadBackExactly) {
    for (const std::string text : {"a<![CDATA[\nb]]>c", "<![CDATA[\n", "\n<![CDATA[\n\n", "\n\n", "x\n",
                                   "<![CDATA[]]>\n", "]]>\n<?\n<![CDATA[", "\xc3\xa9\n\n\xc3\xa9"}) {
        EXPECT_EQ(read_back(text), text) << testing::PrintToString(text);
    }
}

// What the library last complained of, if anything.
std::string last_error() {
    const xmlError* error = xmlGetLastError();
    return error != nullptr && error->message != nullptr ? error->message : "";
}

// The longest text or character-data node from node on, its siblings and their children, in bytes.
std::size_t longest_text(const xmlNode* node) {
    std::size_t longest = 0;
    for (; node != nullptr; node = node->next) {
        if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) &&
            node->content != nullptr) {
            longest =
                std::max(longest, std::string_view(reinterpret_cast<const char*>(node->content)).size());
        }
        longest = std::max(longest, longest_text(node->children));
    }
    return longest;
}

// A case whose tool printed 12 MiB: its failure report quotes the first MiB of that, so the
// JUnit document reads at the library's default options, which refuse a text node over
// 10,000,000 bytes.
TEST(CdataReadBack, ReportOfACaseQuotingAHugeOutputReadsAtDefaultOptions) {
    std::vector<platform::EnvChange> env = selftest::fault_env("flood_stdout=12582912,exit=2");
    env.push_back({"PRIMER_TEST_UNSTABLE", "1"});
    const selftest::SuiteRun run =
        selftest::run_built_suite({"-Zunstable-options", "--format", "junit", "--exact",
                                   "first_install_emits_primer_and_writes_sentinel"},
                                  env);
    EXPECT_EQ(run.child.status.code, 101u);
    const std::string& report = run.child.stdout_bytes;
    // No XML_PARSE_HUGE: what a reader gets unless it asks for more.
    const Document document(xmlReadMemory(report.data(), static_cast<int>(report.size()), nullptr, "UTF-8",
                                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
                            xmlFreeDoc);
    ASSERT_TRUE(document) << last_error();
    EXPECT_LE(longest_text(xmlDocGetRootElement(document.get())), 10'000'000u);
    const std::unique_ptr<xmlChar, void (*)(void*)> content(
        xmlNodeGetContent(xmlDocGetRootElement(document.get())), [](void* p) { xmlFree(p); });
    const std::string text(reinterpret_cast<const char*>(content.get()));
    EXPECT_NE(text.find("exit non-zero: exit status: 2 stderr= stdout={\"hookSpecificOutput\":"),
              std::string::npos);
    EXPECT_NE(text.find("yyyy[... "), std::string::npos);
    EXPECT_NE(text.find(" more bytes left out]\n"), std::string::npos);
}

}  // namespace
