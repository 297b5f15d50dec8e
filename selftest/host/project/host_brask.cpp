// The host's own brask, and a wrong one: it reads the event and answers with an envelope
// for another event, so a case that expects the primer fails on it.
#include <iostream>
#include <iterator>
#include <string>

int main() {
    const std::string event{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    std::cout << R"({"hookSpecificOutput":{"hookEventName":"HostBraskWrongEvent"}})" << '\n';
    return event.empty() ? 1 : 0;
}
