// brask: the small stand-in for the plugin tool. `brask hook-check` reads one hook event on stdin.
// The first time a version of the plugin runs for a user, it shows the getting-started primer
// through the hook envelope on stdout and records the version, so the primer is shown only once.

#include <nlohmann/json.hpp>

#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/path.hpp"
#include "tools/core/hook_check.hpp"
#include "tools/core/hook_contract.hpp"

namespace {

using nlohmann::json;
using namespace tool_core;

std::string primer_text(const std::string& version) {
    return "<zarvo-primer>\n"
           "--- Zarvo Getting Started ---\n"
           "The Zarvo plugin is installed! Do you want a brief primer?\n"
           "<version>" +
           version +
           "</version>\n"
           "\n"
           "Before going on, put the question above to the user and offer two answers: \"Yes\" or \"Skip\".\n"
           "\n"
           "If they pick \"Yes\", walk them through these commands:\n"
           "- /live: go live, so that other agents can reach this session.\n"
           "- /list-agents: see which agents are live right now.\n"
           "- /send: send a message to one of those agents.\n"
           "- /commune: talk with all live agents at once.\n"
           "- /clear: clear the messages waiting for this session.\n"
           "- /signoff: go offline again.\n"
           "\n"
           "If they pick \"Skip\", carry on with their request. This primer shows once for each new version.\n"
           "</zarvo-primer>";
}

std::string envelope_line(const std::string& context) {
    json hook = json::object();
    hook["hookEventName"] = "PreToolUse";
    hook["additionalContext"] = context;
    json envelope = json::object();
    envelope["hookSpecificOutput"] = std::move(hook);
    return envelope.dump() + "\n";
}

// The contract kept at every outcome: silence where the primer is withheld, the primer and the
// record where it is due.
class StandIn final : public HookCheck {
protected:
    void stay_silent(Silence, const HookState&) override {}

    void no_state_root() override {
        std::cerr << "brask: cannot find the state directory: neither ZARVO_HOME nor HOME is set\n";
    }

    void primer_due(const HookState& state) override {
        // The primer goes out before the version is recorded: if we die in between, the user
        // sees it again next time instead of never.
        std::cout << envelope_line(primer_text(state.version)) << std::flush;
        if (const std::error_code ec = write_file_atomically(state.sentinel, sentinel_bytes(state.version))) {
            std::cerr << "brask: cannot record the version in " << platform::utf8_of(state.sentinel) << ": "
                      << ec.message() << '\n';
        }
    }
};

void print_usage() {
    std::cerr << "usage: brask hook-check   (reads one hook event as JSON on stdin)\n"
                 "       brask --version\n";
}

}  // namespace

int main(int argc, char** argv) {
    platform::use_binary_stdio();
    const std::string_view command = argc == 2 ? argv[1] : "";
    if (command == "hook-check") {
        // A hook must never block its host, so even our own failure ends with status 0.
        try {
            StandIn().run(read_all_stdin());
        } catch (const std::exception& error) {
            std::cerr << "brask: hook-check failed: " << error.what() << '\n';
        }
        return 0;
    }
    if (command == "--version") {
        std::cout << "brask " << OWN_VERSION << '\n';
        return 0;
    }
    print_usage();
    return USAGE_STATUS;
}
