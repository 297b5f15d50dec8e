#include "platform/command_line.windows.hpp"

#include <cstddef>

namespace platform::windows {

// Backslashes count only before a quote, where they are doubled.
void append_quoted(std::wstring& line, std::wstring_view arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += c;
        backslashes = 0;
    }
    line.append(backslashes * 2, L'\\');  // they stand before the closing quote
    line += L'"';
}

}  // namespace platform::windows
