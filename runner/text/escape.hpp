// Escapes used in failure messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace runner::text {

// The most bytes of one value that a failure message quotes: a tool's output can run to
// hundreds of megabytes, and a report or a reader of it should not have to hold them.
inline constexpr std::size_t QUOTED_VALUE_MAX_BYTES = 1024 * 1024;

// The value as a failure message shows it: whole up to QUOTED_VALUE_MAX_BYTES; past that its
// start, cut between two characters, then how many bytes are left out.
std::string excerpt(std::string_view text);

// As quoted_form, of the excerpt: the start between the quotes, the note after them.
std::string quoted_excerpt(std::string_view text);

// excerpt(decode_lossy(bytes)), decoding no more of the bytes than it shows.
std::string lossy_excerpt(std::string_view bytes);

// The text between double quotes, with backslash, double quote and control characters (U+0000
// to U+001F, U+007F to U+009F) written as backslash escapes (so a Windows path shows doubled
// backslashes), and each byte that is not part of well-formed UTF-8 as `\xHH`, so the result is
// always text.
std::string quoted_form(std::string_view text);

// The text as a JSON string value, quotes included: '"' and '\\' escaped, \b \t \n \f \r
// by letter, every other byte below 0x20 and 0x7F as \u00XX, everything else unchanged.
std::string json_string(std::string_view text);

// The text as an XML attribute value (without the quotes): & < " and line feeds escaped.
std::string xml_attribute(std::string_view text);

// The text as character data: CDATA sections split around "]]>", "<?" and line feeds, each
// line feed written as a reference, so the document stays well-formed and on one line and a
// reader gets the text back.
std::string cdata_form(std::string_view text);

// The UTF-8 text with every character that XML 1.0 forbids (most control characters,
// U+FFFE, U+FFFF) replaced by U+FFFD, so no output can make a document unreadable.
std::string xml_safe(std::string_view text);

}  // namespace runner::text
