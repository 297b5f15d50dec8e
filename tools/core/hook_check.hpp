// The order of hook-check's checks, which every program that plays brask follows. A program
// says what it does at each outcome; the stand-in keeps the contract there, the fault tool
// bends it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tool_core {

// Why the primer is withheld.
enum class Silence {
    subagent,  // the event carries an agent_id
    echo,      // BRASK_ECHO_COMMUNE is 1
    recorded,  // the sentinel already records the version in force
};

// What the flow knows when it reaches an outcome.
struct HookState {
    std::optional<std::filesystem::path> root;  // the state root, when one is set
    std::string version;                        // the version in force
    std::filesystem::path sentinel;             // the sentinel's path; empty before the root is known
    std::optional<std::string> recorded;        // the sentinel's bytes, once read and when readable
};

class HookCheck {
public:
    virtual ~HookCheck() = default;

    // Takes one hook event, the bytes read from standard input, through the checks in the
    // contract's order: an input that is not one JSON object is named on stderr; then a
    // subagent, an echo, a missing state root and an already recorded version each end it;
    // otherwise the primer is due.
    void run(const std::string& input);

protected:
    // Tells whether the check that leads to this silence is made at all.
    virtual bool checks(Silence) const { return true; }
    // The primer is withheld for this reason.
    virtual void stay_silent(Silence why, const HookState& state) = 0;
    // Neither ZARVO_HOME nor a home directory is set, so there is nowhere to record.
    virtual void no_state_root() = 0;
    // The primer is due: show it, and record the version.
    virtual void primer_due(const HookState& state) = 0;
};

}  // namespace tool_core
