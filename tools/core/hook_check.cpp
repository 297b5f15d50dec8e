#include "tools/core/hook_check.hpp"

#include <nlohmann/json.hpp>

#include <iostream>

#include "tools/core/hook_contract.hpp"

namespace tool_core {

void HookCheck::run(const std::string& input) {
    const nlohmann::json event = nlohmann::json::parse(input, nullptr, false);
    if (event.is_discarded() || !event.is_object()) {
        std::cerr << "brask: hook-check expects one JSON object on stdin\n";
        return;
    }
    HookState state{state_root(), version_in_force(), {}, std::nullopt};
    // The primer is for the user's own conversation; a subagent has no one to ask.
    if (event.contains("agent_id") && checks(Silence::subagent)) {
        stay_silent(Silence::subagent, state);
        return;
    }
    // This event came back from our own commune message; it is not a user starting work.
    if (env_text("BRASK_ECHO_COMMUNE") == "1" && checks(Silence::echo)) {
        stay_silent(Silence::echo, state);
        return;
    }
    if (!state.root) {
        no_state_root();
        return;
    }
    state.sentinel = *state.root / SENTINEL_NAME;
    state.recorded = read_sentinel(*state.root);
    if (records_version(state.recorded, state.version) && checks(Silence::recorded)) {
        stay_silent(Silence::recorded, state);
        return;
    }
    primer_due(state);
}

}  // namespace tool_core
