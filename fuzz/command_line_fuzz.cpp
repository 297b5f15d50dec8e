// Any argument vector and any settings: the parser answers with a configuration, a usage
// request or an error, and never crashes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runner/options.hpp"

// NUL separates the arguments; an argument "NAME=VALUE" after a lone "@" is a setting.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            pieces.emplace_back();
        } else {
            pieces.back() += static_cast<char>(data[i]);
        }
    }
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> settings;
    bool in_settings = false;
    for (const std::string& piece : pieces) {
        if (piece == "@") {
            in_settings = true;
        } else if (in_settings && piece.find('=') != std::string::npos) {
            settings[piece.substr(0, piece.find('='))] = piece.substr(piece.find('=') + 1);
        } else {
            args.push_back(piece);
        }
    }
    const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
        const auto found = settings.find(name);
        if (found == settings.end()) return std::nullopt;
        return found->second;
    };
    const runner::ParseResult result = runner::parse_command_line(args, lookup);
    if (const auto* error = std::get_if<runner::CommandLineError>(&result)) {
        if (error->message.empty()) __builtin_trap();  // every refusal says why
    }
    if (std::holds_alternative<runner::UsageRequest>(result)) {
        (void)runner::usage_text(args.empty() ? "..." : args.front());
    }
    return 0;
}
