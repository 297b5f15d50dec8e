// Reading XML back as a consumer would, strictly: a document in the subset of XML 1.0 the
// reports use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace selftest {

// An element as a parser sees it.
struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;  // values as a parser sees them
    std::vector<XmlElement> children;
    std::string text;  // the character data directly inside, sections and references resolved

    // The value of the attribute, or nothing when the element has none of that name.
    std::optional<std::string> attribute(std::string_view key) const;
};

// Reads a document in the subset of XML 1.0 the reports use: a declaration, elements,
// attributes, references and CDATA sections. It rejects everything else, even comments, so
// what it accepts is well-formed for every conforming parser. Throws std::runtime_error with
// the offset of the first problem.
XmlElement read_xml_document(std::string_view bytes);

}  // namespace selftest
