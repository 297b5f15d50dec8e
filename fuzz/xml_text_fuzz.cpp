// Any captured output or message, made XML-safe and written as character data or as an
// attribute, gives a well-formed one-line document that reads back as the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "runner/text/escape.hpp"
#include "runner/text/utf8.hpp"

namespace {

// What an XML reader makes of the text: a literal CR becomes LF. Every LF was written as a
// character reference, so no CR is ever followed by a literal LF.
std::string normalised_line_ends(std::string text) {
    for (char& c : text) {
        if (c == '\r') c = '\n';
    }
    return text;
}

xmlDocPtr parse(const std::string& document) {
    return xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, "UTF-8",
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = runner::text::xml_safe(
        runner::text::decode_lossy(std::string_view(reinterpret_cast<const char*>(data), size)));

    const std::string body = "<out>" + runner::text::cdata_form(text) + "</out>";
    if (body.find('\n') != std::string::npos) __builtin_trap();
    xmlDocPtr doc = parse(body);
    if (doc == nullptr) __builtin_trap();
    xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(doc));
    if (std::string(reinterpret_cast<const char*>(content)) != normalised_line_ends(text)) {
        __builtin_trap();
    }
    xmlFree(content);
    xmlFreeDoc(doc);

    const std::string attribute = "<f message=\"" + runner::text::xml_attribute(text) + "\"/>";
    doc = parse(attribute);
    if (doc == nullptr) __builtin_trap();
    xmlFreeDoc(doc);
    return 0;
}
