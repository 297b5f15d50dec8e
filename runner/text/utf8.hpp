// UTF-8 checks and the lossy decoding that every shown output goes through.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace runner::text {

// Tells whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts at pos, or 0 when none does.
std::size_t well_formed_length(std::string_view bytes, std::size_t pos);

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// The bytes with each one that is not part of well-formed UTF-8 written `\xHH` (lower-case
// hex) and all else as it is, so bytes that are not text show what they are.
std::string bytes_shown(std::string_view bytes);

// Every byte as two lower-case hex digits, nothing between them.
std::string hex_of(std::string_view bytes);

// How many bytes decode_lossy(bytes) would give, found without making them: ill-formed
// input grows threefold as it decodes.
std::size_t decoded_size(std::string_view bytes);

}  // namespace runner::text
