/*
 * Parses a byte string into a tree of XmlElement values by recursive descent, so that tests can
 * look at XML as data. The bytes are first checked and normalised into one text, then a reader
 * walks that text with a single offset. A method that takes something leaves the offset just past
 * it, so the order of the calls is the grammar. A problem leaves by exception, so no partial tree
 * comes back. Offsets reported during the walk count bytes of the normalised text, which is
 * shorter than the input where that held CR LF pairs.
 */
#include "support/xml_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace selftest {
namespace {

// Reads one document: its text, checked and with line ends made line feeds, and how far it has
// got. Each problem throws at the offset it is found.
class XmlReader {
public:
    // The declaration is tried before any white space is skipped, because XML allows it only at
    // the very start. With a space before it, "<?xml" reaches read_element instead, which wants a
    // name after '<' and throws. After the root only white space may follow, so a second root or a
    // trailing comment is refused.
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

    // Being noreturn lets a function such as read_reference end in a call to it without a return
    // value.
    [[noreturn]] void problem(std::string_view what) const {
        throw std::runtime_error(std::string(what) + " at offset " + std::to_string(pos_));
    }

    // The gaps matter: surrogates (U+D800 to U+DFFF), U+FFFE and U+FFFF fall between the ranges.
    // Both raw characters and character references are held to this test.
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
            // The lead byte fixes the length. C0 and C1 could only start overlong forms and F5
            // upwards would pass U+10FFFF, so they get 0, as do continuation bytes standing alone.
            const std::size_t size = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                                   : lead >= 0xE0 && lead <= 0xEF ? 3
                                   : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
            // This comes before the continuation bytes are read, so a sequence cut off by the end
            // of the input never indexes past it.
            if (size == 0 || i + size > bytes.size()) {
                throw std::runtime_error("ill-formed UTF-8 at offset " + std::to_string(i));
            }
            // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three
            // or four bytes. For C3 A9 that gives 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
            std::uint32_t c = size == 1 ? lead : lead & (0xFF >> (size + 1));
            for (std::size_t k = 1; k < size; ++k) {
                const auto next = static_cast<unsigned char>(bytes[i + k]);
                if ((next & 0xC0) != 0x80) {
                    throw std::runtime_error("ill-formed UTF-8 at offset " + std::to_string(i));
                }
                c = (c << 6) | (next & 0x3F);
            }
            // The smallest code point that needs each length, indexed by size. E0 80 80 decodes to
            // 0, below 0x800, and is refused as overlong. Slot 0 is filler, since size 0 has
            // already thrown.
            const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            if (c < least[size] || !is_xml_char(c)) {
                throw std::runtime_error("character XML forbids at offset " + std::to_string(i));
            }
            if (c == 0xD) {
                out += '\n';
                // For CR LF this steps onto the line feed and the common increment below steps
                // past it, so the pair yields one line feed, just as a lone CR does.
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

    // Tells the caller whether there was any space, which the grammar requires between attributes.
    // CR needs no test here, since none is left in the normalised text.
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
        // Requiring a start character here means that a returned name is never empty.
        if (pos_ >= text_.size() || !starts(text_[pos_])) problem("expected a name");
        while (pos_ < text_.size() && continues(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    // Callers pass only values that is_xml_char accepted, so no surrogate is encoded. U+00E9 takes
    // the second branch and becomes C3 A9.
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
        // The longer prefix has to be tried first: after "#" alone, the x of a hexadecimal
        // reference would be refused as a decimal digit.
        if (take("#x")) return read_character_reference(16);
        if (take("#")) return read_character_reference(10);
        const std::string name = read_name();
        expect(";");
        const std::pair<std::string_view, std::string_view> known[] = {
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
        // The value goes to the caller and is not put back into the input, so it is not resolved
        // again: "&amp;lt;" reads as the four characters "&lt;".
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
            // The range is tested before the multiplication, so c is at most 0x10FFFF there and
            // the product fits in 32 bits however many digits follow. A last digit that passes the
            // limit is caught after the loop.
            if (value < 0 || c > 0x10FFFF) problem("bad character reference");
            c = c * base + static_cast<std::uint32_t>(value);
        }
        // Refuses "&#;", which has no digits, and "&#0;", which names a forbidden character. If
        // the text ended before a ';', the expect below throws.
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
            // Only a '<' written as itself is refused. One written as "&lt;" arrives through
            // read_reference and is kept, and likewise "&#xA;" stays a line feed.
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

    // Collects the name and value pairs first, in order, and judges them afterwards.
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
        // Digits are looked for from index 2, just after "1.", so "1.0" passes, "1." is too short
        // and "1.x" fails.
        if (pseudo.empty() || pseudo[0].first != "version" ||
            !pseudo[0].second.starts_with("1.") || pseudo[0].second.size() < 3 ||
            pseudo[0].second.find_first_not_of("0123456789", 2) != std::string::npos) {
            problem("the declaration must start with version 1.x");
        }
        ++next;
        // The other items are optional but have a fixed order. The index reaches the end only if
        // each item was met in its place, so a repeated encoding, or one after standalone, is
        // refused.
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
            // Space is taken before the tag end is looked for, so "<c >" is accepted, while
            // x="1"x="2" fails for want of a space.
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
        // The order of the tests matters: a CDATA start also begins with "<!", and both that and
        // "</" begin with '<', so the longer forms come first. Text around child elements is
        // joined: "<a>t<b/>u</a>" gives a the text "tu".
        for (;;) {
            if (pos_ >= text_.size()) problem("element " + element.name + " is not closed");
            if (take("<![CDATA[")) {
                // The first "]]>" ends the section and what lies before it is copied as it stands,
                // so an '&' inside is plain text.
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

}  // namespace

// Returns a copy, so the result does not depend on the element's lifetime. An attribute with an
// empty value gives an empty string, which differs from nullopt.
std::optional<std::string> XmlElement::attribute(std::string_view key) const {
    for (const auto& [name, value] : attributes) {
        if (name == key) return value;
    }
    return std::nullopt;
}

XmlElement read_xml_document(std::string_view bytes) { return XmlReader::read_document(bytes); }

}  // namespace selftest
