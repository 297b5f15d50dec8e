#include "runner/text/escape.hpp"

#include "runner/text/utf8.hpp"

namespace runner::text {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// The framing of a JSON string value; `escape` appends the form of one byte.
template <typename Escape>
std::string quoted(std::string_view text, Escape escape) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) escape(c, out);
    out += '"';
    return out;
}

// The start of the text that excerpt keeps: at most the cap, and never half a character.
std::string_view excerpt_start(std::string_view text) {
    if (text.size() <= QUOTED_VALUE_MAX_BYTES) return text;
    std::size_t cut = QUOTED_VALUE_MAX_BYTES;
    // Back off over continuation bytes to where a character starts; four at most make one.
    for (int step = 0; step < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++step) --cut;
    return text.substr(0, cut);
}

std::string left_out_note(std::size_t left_out) {
    return "[... " + std::to_string(left_out) + " more bytes left out]";
}

// The excerpt of a value of `total` bytes whose start is `text`.
std::string excerpt_of(std::string_view text, std::size_t total) {
    const std::string_view start = excerpt_start(text);
    if (start.size() == total) return std::string(start);
    return std::string(start) + left_out_note(total - start.size());
}

}  // namespace

std::string quoted_form(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t pos = 0; pos < text.size();) {
        const char c = text[pos];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            if (const std::size_t length = well_formed_length(text, pos)) {
                const auto second = static_cast<unsigned char>(text[pos + 1]);
                if (byte == 0xC2 && second < 0xA0) {
                    // U+0080 to U+009F are controls too; U+009B starts a terminal's control
                    // sequence, as ESC [ does.
                    out += "\\u{";
                    out += HEX[second >> 4];
                    out += HEX[second & 0xf];
                    out += '}';
                } else {
                    out.append(text.substr(pos, length));
                }
                pos += length;
            } else {
                // A byte that is not text shows as itself, never as the character it would be
                // in some other encoding.
                out += "\\x";
                out += HEX[byte >> 4];
                out += HEX[byte & 0xf];
                ++pos;
            }
            continue;
        }
        ++pos;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                out += "\\u{";
                if (byte >= 0x10) out += HEX[byte >> 4];
                out += HEX[byte & 0xf];
                out += '}';
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

std::string json_string(std::string_view text) {
    return quoted(text, [](char c, std::string& out) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                out += "\\u00";
                out += HEX[byte >> 4];
                out += HEX[byte & 0xf];
            } else {
                out += c;
            }
        }
    });
}

std::string xml_attribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '"': out += "&quot;"; break;
        case '\n': out += "&#xA;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, at)) {
        out.append(text, at, found - at);
        out += to;
        at = found + from.size();
    }
    out.append(text, at, std::string::npos);
    text = std::move(out);
}

}  // namespace

std::string cdata_form(std::string_view text) {
    // Each line gets its own sections and each line feed stands between them as a reference,
    // so the document stays on one line. An empty line between two line feeds gets no empty
    // section; the first and the last line always get theirs. Sections are left out only
    // here, never by searching the result, where the text's own "<![CDATA[" would match.
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t start = 0;
    for (bool first = true;; first = false) {
        const std::size_t line_feed = text.find('\n', start);
        const bool last = line_feed == std::string_view::npos;
        std::string line(text.substr(start, last ? std::string_view::npos : line_feed - start));
        if (!first) out += "&#xA;";
        if (first || last || !line.empty()) {
            // "]]>" first: what "<?" becomes holds one, which must stay as it is.
            replace_all(line, "]]>", "]]]]><![CDATA[>");
            replace_all(line, "<?", "<]]><![CDATA[?");
            out += "<![CDATA[" + line + "]]>";
        }
        if (last) return out;
        start = line_feed + 1;
    }
}

std::string xml_safe(std::string_view text) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            out += REPLACEMENT;
        } else if (byte == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' &&
                   (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
            out += REPLACEMENT;  // U+FFFE and U+FFFF are not characters in XML
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string excerpt(std::string_view text) { return excerpt_of(text, text.size()); }

std::string quoted_excerpt(std::string_view text) {
    const std::string_view start = excerpt_start(text);
    std::string quoted = quoted_form(start);
    if (start.size() != text.size()) quoted += left_out_note(text.size() - start.size());
    return quoted;
}

std::string lossy_excerpt(std::string_view bytes) {
    const std::size_t total = decoded_size(bytes);
    if (total <= QUOTED_VALUE_MAX_BYTES) return decode_lossy(bytes);
    // Decoding never shrinks, so what the excerpt shows comes from the cap's worth of bytes;
    // three more finish a character that starts within them.
    return excerpt_of(decode_lossy(bytes.substr(0, QUOTED_VALUE_MAX_BYTES + 3)), total);
}

}  // namespace runner::text
