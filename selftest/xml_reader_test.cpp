// The XML reader the end-to-end tests read the JUnit report with: it resolves what a parser
// resolves, and refuses what is not well-formed for every conforming parser.

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/xml_reader.hpp"

namespace {

using selftest::read_xml_document;
using selftest::XmlElement;

// One document covers what the reader must resolve, including both kinds of quote, references in
// values and space before the end of a tag.
TEST(XmlReader, AcceptsWellFormedAndRejectsTheRest) {
    const XmlElement root = read_xml_document(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a x=\"1&amp;&lt;&#xA;&#65;\" y='q\"'>"
        "t<![CDATA[<]]]]><![CDATA[>&]]>&#xA;<b/>\xc3\xa9<c ></c ></a>\n");
    EXPECT_EQ(root.name, "a");
    EXPECT_EQ(root.attribute("x"), "1&<\nA");
    EXPECT_EQ(root.attribute("y"), "q\"");
    // The pieces are "t", the section "<]]", the section ">&", the referenced line feed and, after
    // the child b, the two bytes of the accented letter. The child adds nothing to its parent's
    // text.
    EXPECT_EQ(root.text, "t<]]>&\n\xc3\xa9");
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[1].name, "c");

    // The strings must hold no NUL, since they are passed as C strings and would end there.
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
        EXPECT_THROW(read_xml_document(document), std::runtime_error) << document;
    }
}

}  // namespace
