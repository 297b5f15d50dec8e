#include "runner/options.hpp"

namespace runner {

ParseResult parse_command_line(const std::vector<std::string>& args) {
    RunConfig config;
    bool options_ended = false;
    for (const std::string& arg : args) {
        if (!options_ended && arg == "--") {
            options_ended = true;
        } else if (!options_ended && arg.size() > 1 && arg[0] == '-') {
            // Options arrive with the full command line; until then every one is unknown.
            const auto name = arg.substr(arg.starts_with("--") ? 2 : 1);
            return CommandLineError{"Unrecognized option: '" + name.substr(0, name.find('=')) + "'"};
        } else {
            config.filters.push_back(arg);
        }
    }
    return config;
}

}  // namespace runner
