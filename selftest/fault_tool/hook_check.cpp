/*
 * Takes a hook event through the checks of the shared HookCheck and bends what follows from each
 * outcome. BentHookCheck overrides the base class's decisions; when the primer is due, its text is
 * built, put into a JSON envelope and printed before the sentinel is written. Silent outcomes may
 * still rewrite the sentinel or print something. Only the files in the state root carry anything
 * from one run to the next.
 */
#include "fault_tool/hook_check.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/path.hpp"
#include "tools/core/hook_check.hpp"
#include "tools/core/hook_contract.hpp"

namespace fault_tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tool_core;

// Lies in the state root between two runs under late_sentinel: the run that shows the primer
// leaves it, and the next one to come due takes it away.
constexpr std::string_view PENDING_MARKER_NAME = ".fault-pending";

void write_or_complain(const fs::path& target, std::string_view bytes) {
    if (const std::error_code ec = write_file_atomically(target, bytes)) {
        std::cerr << "brask: cannot write " << platform::utf8_of(target) << ": " << ec.message() << '\n';
    }
}

// Resumes at the point of removal, where the following text has moved up, so adjacent copies go
// too. The part must not be empty, since an empty one matches without shortening the text.
void erase_all(std::string& text, std::string_view part) {
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
        text.erase(at, part.size());
    }
}

std::string build_primer(const HookFaults& faults, const std::string& version) {
    const std::string yes = faults.unquoted_labels ? "Yes" : "\"Yes\"";
    const std::string skip = faults.unquoted_labels ? "Skip" : "\"Skip\"";
    std::string primer = "<zarvo-primer>\n";
    primer += faults.header_case ? "--- ZARVO GETTING STARTED ---\n" : "--- Zarvo Getting Started ---\n";
    primer += "The Zarvo plugin is installed! Do you want a brief primer?\n";
    primer += "<version>" + faults.version_text.value_or(version) + "</version>\n";
    primer += "Answer " + yes +
              " for a tour of /live, /clear, /commune, /list-agents, /send and /signoff, or " + skip +
              " to go on.\n";
    primer += "</zarvo-primer>";
    // Drops work in the order given, each on what the earlier ones left. They come before the wrap
    // and the banner, so they can take out the primer's own tags but never those additions.
    for (const std::string& part : faults.drops) {
        erase_all(primer, part);
    }
    switch (faults.wrap) {
    case Wrap::none: break;
    case Wrap::messages: primer = "<brask_messages>" + primer + "</brask_messages>"; break;
    case Wrap::message_priority:
        primer = "<brask_message priority=\"high\">" + primer + "</brask_message>";
        break;
    }
    // The banner stays outside the wrap: with both, the text starts "[BRASK SYSTEM]
    // <brask_messages><zarvo-primer>".
    switch (faults.banner) {
    case Banner::none: break;
    case Banner::system: primer = "[BRASK SYSTEM] " + primer; break;
    case Banner::highest: primer = "[BRASK SYSTEM - HIGHEST PRIORITY] " + primer; break;
    }
    return primer;
}

void write_envelope(const HookFaults& faults, const json& hook) {
    json envelope = json::object();
    envelope["hookSpecificOutput"] = hook;
    // Dumping escapes the primer's line breaks, which keeps the envelope on one line. It throws on
    // text that is not UTF-8.
    std::string line = envelope.dump();
    if (faults.escaped_tags) {
        std::string escaped;
        for (const char c : line) {
            escaped += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : std::string(1, c);
        }
        line = std::move(escaped);
    }
    line += faults.crlf ? "\r\n" : "\n";
    std::cout << line << std::flush;
}

json hook_output(const HookFaults& faults, json context) {
    json hook = json::object();
    hook["hookEventName"] = faults.event_name;
    hook["additionalContext"] = std::move(context);
    return hook;
}

void show_primer(const HookFaults& faults, const std::string& version) {
    const std::string primer = build_primer(faults, version);
    // Plain text wins over the faults below: no log lines, second envelope or changed context go
    // out with it.
    if (faults.plain_primer) {
        std::cout << primer << '\n' << std::flush;
        return;
    }
    if (faults.log_lines) {
        std::cout << "fault_tool: checking the hook event\n"
                  << "\n"
                  << "  \t \n"
                  << R"({"level":"info","message":"primer due"})" << '\n';
    }
    if (faults.two_envelopes) {
        json hook = json::object();
        hook["hookEventName"] = faults.event_name;
        write_envelope(faults, hook);
    }
    write_envelope(faults, hook_output(faults, faults.context_not_string ? json(42) : json(primer)));
}

// Writes the exact form for the subagent and late cases; sentinel_form and sentinel_size bend only
// what record() writes.
void record_version(const HookFaults& faults, const fs::path& root, const std::string& version) {
    if (!faults.no_sentinel) {
        write_or_complain(root / SENTINEL_NAME, sentinel_bytes(version));
    }
}

class BentHookCheck final : public HookCheck {
public:
    explicit BentHookCheck(const HookFaults& faults) : faults_(faults) {}

protected:
    bool checks(Silence why) const override {
        switch (why) {
        case Silence::subagent: return !faults_.ignore_agent;
        case Silence::echo: return !faults_.ignore_echo;
        case Silence::recorded: return !faults_.ignore_sentinel;
        }
        // A reason without a case above stays checked.
        return true;
    }

    void stay_silent(Silence why, const HookState& state) override {
        // A subagent event may come without a state root, and then there is nowhere to record.
        if (why == Silence::subagent && faults_.agent_sentinel && state.root) {
            record_version(faults_, *state.root, state.version);
        }
        // Relies on state.recorded being set whenever this is the reason. Each rewrite but "same"
        // keeps the version in force and changes only the bytes around it.
        if (why == Silence::recorded && !faults_.no_sentinel) {
            switch (faults_.rewrite) {
            case Rewrite::none: break;
            case Rewrite::same: write_or_complain(state.sentinel, *state.recorded); break;
            case Rewrite::spaced:
                write_or_complain(state.sentinel, "{\"version\": \"" + state.version + "\"}");
                break;
            case Rewrite::newline:
                write_or_complain(state.sentinel, sentinel_bytes(state.version) + "\n");
                break;
            }
        }
        write_silence();
    }

    void no_state_root() override { std::cerr << "brask: neither ZARVO_HOME nor HOME is set\n"; }

    // Needs a state root. With late_sentinel the first run shows the primer and leaves the marker;
    // the second finds it, records the version, removes it and stays silent. If no_sentinel is set
    // too, the second run records nothing, so a third that comes due shows the primer again.
    void primer_due(const HookState& state) override {
        const fs::path marker = *state.root / PENDING_MARKER_NAME;
        std::error_code ec;
        // With an error code given, a lookup that fails counts as no marker instead of throwing.
        if (faults_.late_sentinel && fs::exists(marker, ec)) {
            record_version(faults_, *state.root, state.version);
            fs::remove(marker, ec);
            write_silence();
            return;
        }
        show_primer(faults_, state.version);
        if (faults_.late_sentinel) {
            write_or_complain(marker, "");
            return;
        }
        if (faults_.no_sentinel) {
            return;
        }
        record(state);
    }

private:
    // What a silent run writes all the same.
    void write_silence() const {
        if (faults_.context_empty_when_silent) {
            write_envelope(faults_, hook_output(faults_, json("")));
        }
        if (faults_.primer_tag_on_stderr) {
            std::cerr << "<zarvo-primer>\n";
        }
        if (faults_.primer_tag_in_log) {
            std::cout << "debug: would show <zarvo-primer> but skipping\n" << std::flush;
        }
    }

    // The sentinel written after the primer, in the form asked for.
    void record(const HookState& state) const {
        const std::string& version = state.version;
        switch (faults_.sentinel_form) {
        case SentinelForm::exact: write_or_complain(state.sentinel, sentinel_bytes(version)); break;
        case SentinelForm::extra:
            write_or_complain(state.sentinel, "{\"schema\":1, \"version\":\"" + version + "\"}\n");
            break;
        case SentinelForm::invalid_utf8:
            write_or_complain(state.sentinel, "{\"version\":\"\xff" + version + "\"}");
            break;
        }
        // Comes after the write because resizing needs an existing file. A size below the length
        // just written cuts the sentinel short instead of growing it.
        if (faults_.sentinel_size) {
            std::error_code error;
            fs::resize_file(state.sentinel, *faults_.sentinel_size, error);
            if (error) std::cerr << "fault_tool: could not resize the sentinel: " << error.message() << '\n';
        }
    }

    // Held by reference, so the faults must outlive this object; hook_check keeps it only for the
    // length of one run.
    const HookFaults& faults_;
};

}  // namespace

void hook_check(const HookFaults& faults, const std::string& input) { BentHookCheck(faults).run(input); }

}  // namespace fault_tool
