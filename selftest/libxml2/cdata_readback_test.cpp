// Captured output read back from the JUnit document by a real XML reader: whatever the text
// holds of the markup the character-data form splits around, the reader gets every byte back.
// Built only where the XML library is found (not in the Windows cross build).

#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "runner/report/junit.hpp"
#include "support/descriptors.hpp"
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

}  // namespace
