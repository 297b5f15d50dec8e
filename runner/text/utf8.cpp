/*
 * Takes bytes of unknown encoding and checks, measures, decodes or spells them out, mostly by
 * stepping from one UTF-8 sequence to the next. The step comes from sequence_length: its sign
 * tells a well-formed sequence from a bad prefix and its size how far to move, so a loop always
 * advances by at least one byte. decode_lossy and decoded_size have to step alike, or the size
 * foretold would differ from the text made. hex_of alone looks at no sequences.
 */
#include "runner/text/utf8.hpp"

#include <cstddef>

namespace runner::text {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
constexpr char HEX[] = "0123456789abcdef";

// Length of the well-formed sequence starting at pos, or the length of the maximal
// ill-formed prefix negated (at least 1), so each bad prefix becomes one U+FFFD.
long sequence_length(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return 1;
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII; like stray
    // continuation bytes and F5 to FF they give -1.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // E0 followed by 80 to 9F would spell a value below U+0800, which two bytes can hold.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // surrogates are not characters
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        // Below 90 the value would fit in three bytes; after F4, a second byte above 8F would pass
        // U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // Input that ends early counts the bytes it has: E2 82 at the very end gives -2, so both
        // share one replacement.
        if (pos + i >= s.size()) return -static_cast<long>(i);
        const unsigned char c = byte(pos + i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        // The offending byte is not counted, so it is read again as a possible start: E2 28 gives
        // -1 and the 28 survives as "(".
        if (c < lo || c > hi) return -static_cast<long>(i);
    }
    return static_cast<long>(need + 1);
}

}  // namespace

std::size_t well_formed_length(std::string_view bytes, std::size_t pos) {
    const long n = sequence_length(bytes, pos);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;  // the common case, kept off the slow path
            continue;
        }
        const long n = sequence_length(bytes, pos);
        if (n < 0) return false;
        pos += static_cast<std::size_t>(n);
    }
    return true;
}

std::string decode_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const long n = sequence_length(bytes, pos);
        if (n > 0) {
            out.append(bytes.substr(pos, static_cast<std::size_t>(n)));
            pos += static_cast<std::size_t>(n);
        } else {
            out.append(REPLACEMENT);
            pos += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::string bytes_shown(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (const std::size_t n = well_formed_length(bytes, pos)) {
            out.append(bytes.substr(pos, n));
            pos += n;
            continue;
        }
        // One byte at a time, not a whole ill-formed prefix: each shows as itself.
        const auto byte = static_cast<unsigned char>(bytes[pos++]);
        out += "\\x";
        out += HEX[byte >> 4];
        out += HEX[byte & 0xf];
    }
    return out;
}

std::string hex_of(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Where char is signed, a byte from 80 up would be negative and its shift would index
        // before HEX.
        const auto byte = static_cast<unsigned char>(c);
        out += HEX[byte >> 4];
        out += HEX[byte & 0xf];
    }
    return out;
}

std::size_t decoded_size(std::string_view bytes) {
    std::size_t size = 0;
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            ++size;
            continue;
        }
        const long n = sequence_length(bytes, pos);
        // A bad prefix counts three bytes however long it was: "a" then FF gives 1 + 3 = 4.
        size += n > 0 ? static_cast<std::size_t>(n) : REPLACEMENT.size();
        pos += static_cast<std::size_t>(n > 0 ? n : -n);
    }
    return size;
}

}  // namespace runner::text
