// UTF-8 <-> UTF-16 for the Windows files: the code speaks UTF-8, the system UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace platform::utf16 {

// The UTF-16 form of the text. An unpaired surrogate written in its three-byte form comes
// back as that surrogate; every other byte that is not UTF-8 becomes an unpaired surrogate
// of its own, so bytes that were not text never read back as text.
std::wstring from_utf8(std::string_view text);

// The UTF-8 form of the text. An unpaired surrogate keeps its three-byte form (ED A0 80 for
// U+D800), which no UTF-8 check accepts, so such a value stays recognisably not text.
std::string to_utf8(std::wstring_view text);

}  // namespace platform::utf16
