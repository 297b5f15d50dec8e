// brask: the small stand-in for the plugin tool. `brask hook-check` reads one hook event on stdin.
// The first time a version of the plugin runs for a user, it shows the getting-started primer
// through the hook envelope on stdout and records the version, so the primer is shown only once.

#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/path.hpp"
#include "tools/core/hook_contract.hpp"

namespace {

namespace fs = std::filesystem;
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

void hook_check() {
    const std::string input = read_all_stdin();
    const json event = json::parse(input, nullptr, false);
    if (event.is_discarded() || !event.is_object()) {
        std::cerr << "brask: hook-check expects one JSON object on stdin\n";
        return;
    }
    // The primer is for the user's own conversation; a subagent has no one to ask.
    if (event.contains("agent_id")) {
        return;
    }
    // This event came back from our own commune message; it is not a user starting work.
    if (env_text("BRASK_ECHO_COMMUNE") == "1") {
        return;
    }
    const std::optional<fs::path> root = state_root();
    if (!root) {
        std::cerr << "brask: cannot find the state directory: neither ZARVO_HOME nor HOME is set\n";
        return;
    }
    const std::string version = version_in_force();
    const fs::path sentinel = *root / SENTINEL_NAME;
    if (records_version(read_file(sentinel), version)) {
        return;
    }
    // The primer goes out before the version is recorded: if we die in between, the user sees
    // it again next time instead of never.
    std::cout << envelope_line(primer_text(version)) << std::flush;
    if (const std::error_code ec = write_file_atomically(sentinel, sentinel_bytes(version))) {
        std::cerr << "brask: cannot record the version in " << platform::utf8_of(sentinel) << ": " << ec.message()
                  << '\n';
    }
}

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
            hook_check();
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
