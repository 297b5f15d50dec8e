/*
 * Turns the fault text into fields of a `Faults`. `parse_faults` cuts the text at commas and hands
 * each piece to `apply_item`, which looks the name up first in `FLAG_ITEMS`, then in
 * `VALUE_ITEMS`. The row it finds carries a small function that writes to one field, so a new
 * fault needs a field in the header and a row in one of the two tables, with no change to the
 * parsing. Items take effect from left to right as they are read, so when a problem is returned
 * the items before it have already been applied.
 */
#include "fault_tool/faults.hpp"

#include <charconv>
#include <initializer_list>
#include <system_error>
#include <utility>

namespace fault_tool {
namespace {

// An item that takes no value. `field` returns a reference into the `Faults` it is given, which
// lets one function type reach a bool in any of the nested groups.
struct FlagItem {
    std::string_view name;
    bool& (*field)(Faults&);
};

// Names must be unique across both tables: the search takes the first match and goes through this
// table first, so a value item of the same name would never be reached.
const FlagItem FLAG_ITEMS[] = {
    {"probe", [](Faults& f) -> bool& { return f.run.probe; }},
    {"no_read_stdin", [](Faults& f) -> bool& { return f.run.no_read_stdin; }},
    {"hang", [](Faults& f) -> bool& { return f.run.hang; }},
    {"no_output_at_all", [](Faults& f) -> bool& { return f.run.no_output_at_all; }},
    {"no_sentinel", [](Faults& f) -> bool& { return f.hook.no_sentinel; }},
    {"late_sentinel", [](Faults& f) -> bool& { return f.hook.late_sentinel; }},
    {"ignore_agent", [](Faults& f) -> bool& { return f.hook.ignore_agent; }},
    {"agent_sentinel", [](Faults& f) -> bool& { return f.hook.agent_sentinel; }},
    {"ignore_echo", [](Faults& f) -> bool& { return f.hook.ignore_echo; }},
    {"ignore_sentinel", [](Faults& f) -> bool& { return f.hook.ignore_sentinel; }},
    {"plain_primer", [](Faults& f) -> bool& { return f.hook.plain_primer; }},
    {"log_lines", [](Faults& f) -> bool& { return f.hook.log_lines; }},
    {"crlf", [](Faults& f) -> bool& { return f.hook.crlf; }},
    {"unquoted_labels", [](Faults& f) -> bool& { return f.hook.unquoted_labels; }},
    {"header_case", [](Faults& f) -> bool& { return f.hook.header_case; }},
    {"escaped_tags", [](Faults& f) -> bool& { return f.hook.escaped_tags; }},
    {"context_empty_when_silent", [](Faults& f) -> bool& { return f.hook.context_empty_when_silent; }},
    {"primer_tag_on_stderr", [](Faults& f) -> bool& { return f.hook.primer_tag_on_stderr; }},
    {"primer_tag_in_log", [](Faults& f) -> bool& { return f.hook.primer_tag_in_log; }},
    {"context_not_string", [](Faults& f) -> bool& { return f.hook.context_not_string; }},
    {"two_envelopes", [](Faults& f) -> bool& { return f.hook.two_envelopes; }},
    {"garbage", [](Faults& f) -> bool& { return f.output.garbage; }},
    {"kill_self", [](Faults& f) -> bool& { return f.run.kill_self; }},
    {"daemon", [](Faults& f) -> bool& { return f.processes.daemon; }},
    {"setsid_daemon", [](Faults& f) -> bool& { return f.processes.setsid_daemon; }},
    {"quiet_setsid_daemon", [](Faults& f) -> bool& { return f.processes.quiet_setsid_daemon; }},
    {"leave_group", [](Faults& f) -> bool& { return f.processes.leave_group; }},
    {"list_fds", [](Faults& f) -> bool& { return f.run.list_fds; }},
    {"flood_nul", [](Faults& f) -> bool& { return f.output.flood_nul; }},
    {"flood_ill_formed", [](Faults& f) -> bool& { return f.output.flood_ill_formed; }},
    {"home_fifo", [](Faults& f) -> bool& { return f.home.home_fifo; }},
};

// Accepts the text only if all of it is one number in range for the type. `from_chars` skips no
// spaces and takes no leading plus, and it takes a minus only for signed types, so "-1" passes for
// the int of `exit` but not for a size.
template <typename Number>
bool parse_number(std::string_view text, Number& out) {
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, out);
    // The second test refuses trailing characters: for "12k" the conversion succeeds with 12 but
    // stops at the 'k', one short of the end. `out` has been written by then, so callers must go
    // by the result.
    return ec == std::errc() && stop == end;
}

bool parse_size(std::string_view text, std::optional<std::size_t>& out) {
    // Parsed into a local so that a refused value leaves the optional as it was. "0" is accepted
    // and gives an optional that holds 0, which is not the same as one left unset.
    std::size_t count = 0;
    if (!parse_number(text, count)) {
        return false;
    }
    out = count;
    return true;
}

// Matches the whole text, case included, and leaves `out` alone when nothing fits. `Choice` is
// deduced from `out` alone, since the nested braces at the call sites give the compiler nothing to
// deduce from. Enumerators left out of a caller's list, such as `SentinelForm::exact`, cannot be
// asked for by name.
template <typename Choice>
bool parse_choice(std::string_view text, std::initializer_list<std::pair<std::string_view, Choice>> choices,
                  Choice& out) {
    for (const auto& [name, choice] : choices) {
        if (text == name) {
            out = choice;
            return true;
        }
    }
    return false;
}

// Takes a text that must not be empty.
bool parse_text(std::string_view text, std::optional<std::string>& out) {
    // Stored before the check, so a refused empty text still leaves the optional set; the false
    // result is what makes the parse fail.
    out = std::string(text);
    return !text.empty();
}

// Appends, so plant items may be repeated and mixed, and they keep the order in which they were
// given.
bool add_plant(Faults& faults, PlantKind kind, std::string_view path) {
    faults.home.plants.push_back({kind, std::string(path)});
    return !path.empty();
}

struct ValueItem {
    std::string_view name;
    bool (*set)(Faults&, std::string_view);  // false when the value is not one the item takes
};

// Repeating `stderr`, `drop` or a plant item adds to a list; for the other items the last value
// wins.
const ValueItem VALUE_ITEMS[] = {
    {"exit", [](Faults& f, std::string_view v) { return parse_number(v, f.run.exit_status); }},
    {"flood_before_read",
     [](Faults& f, std::string_view v) { return parse_size(v, f.output.flood_before_read); }},
    {"flood_stdout", [](Faults& f, std::string_view v) { return parse_size(v, f.output.flood_stdout); }},
    {"flood_stderr", [](Faults& f, std::string_view v) { return parse_size(v, f.output.flood_stderr); }},
    {"nested_json", [](Faults& f, std::string_view v) { return parse_size(v, f.output.nested_json); }},
    {"sentinel_bytes", [](Faults& f, std::string_view v) { return parse_size(v, f.hook.sentinel_size); }},
    {"deep_tree", [](Faults& f, std::string_view v) { return parse_size(v, f.home.deep_tree); }},
    {"hang_from_run", [](Faults& f, std::string_view v) { return parse_size(v, f.run.hang_from_run); }},
    {"stop_from_run", [](Faults& f, std::string_view v) { return parse_size(v, f.processes.stop_from_run); }},
    {"hold_at", [](Faults& f, std::string_view v) { return parse_text(v, f.run.hold_at); }},
    {"meet", [](Faults& f, std::string_view v) { return parse_text(v, f.run.meet); }},
    {"home_file", [](Faults& f, std::string_view v) { return parse_size(v, f.home.home_file); }},
    {"link_out", [](Faults& f, std::string_view v) { return parse_text(v, f.home.link_out); }},
    {"bind_mount", [](Faults& f, std::string_view v) { return parse_text(v, f.home.bind_mount); }},
    {"bind_over_home", [](Faults& f, std::string_view v) { return parse_text(v, f.home.bind_over_home); }},
    {"plant_link", [](Faults& f, std::string_view v) { return add_plant(f, PlantKind::link, v); }},
    {"plant_hard_link", [](Faults& f, std::string_view v) { return add_plant(f, PlantKind::hard_link, v); }},
    {"plant_fifo", [](Faults& f, std::string_view v) { return add_plant(f, PlantKind::fifo, v); }},
    {"plant_target", [](Faults& f, std::string_view v) { return parse_text(v, f.home.plant_target); }},
    {"stderr",
     [](Faults& f, std::string_view v) {
         // An empty value is allowed here and yields a blank line.
         f.run.stderr_lines.emplace_back(v);
         return true;
     }},
    // An empty text would match everywhere and remove nothing useful.
    {"drop",
     [](Faults& f, std::string_view v) {
         f.hook.drops.emplace_back(v);
         return !v.empty();
     }},
    {"version",
     [](Faults& f, std::string_view v) {
         // "version=" is accepted and sets an empty text, which differs from leaving the item out.
         f.hook.version_text = std::string(v);
         return true;
     }},
    {"event_name",
     [](Faults& f, std::string_view v) {
         f.hook.event_name = std::string(v);
         return true;
     }},
    {"sentinel_form",
     [](Faults& f, std::string_view v) {
         return parse_choice(v,
                             {{"extra", SentinelForm::extra}, {"invalid_utf8", SentinelForm::invalid_utf8}},
                             f.hook.sentinel_form);
     }},
    {"rewrite_sentinel",
     [](Faults& f, std::string_view v) {
         return parse_choice(
             v, {{"same", Rewrite::same}, {"spaced", Rewrite::spaced}, {"newline", Rewrite::newline}},
             f.hook.rewrite);
     }},
    {"wrap",
     [](Faults& f, std::string_view v) {
         return parse_choice(v, {{"messages", Wrap::messages}, {"message_priority", Wrap::message_priority}},
                             f.hook.wrap);
     }},
    {"banner",
     [](Faults& f, std::string_view v) {
         return parse_choice(v, {{"system", Banner::system}, {"highest", Banner::highest}}, f.hook.banner);
     }},
    {"pid_file", [](Faults& f, std::string_view v) { return parse_text(v, f.processes.pid_file); }},
    {"stop_suite",
     [](Faults& f, std::string_view v) {
         // `parse_choice` needs a plain enum to write to, while the field is an optional that must
         // stay unset unless the name is known.
         platform::StopRequest request{};
         if (!parse_choice(v,
                           {{"INT", platform::StopRequest::interrupt},
                            {"TERM", platform::StopRequest::terminate},
                            {"HUP", platform::StopRequest::hangup},
                            {"INT_GROUP", platform::StopRequest::interrupt_group},
                            {"USR1", platform::StopRequest::user1},
                            {"USR2", platform::StopRequest::user2},
                            {"ALRM", platform::StopRequest::alarm},
                            {"VTALRM", platform::StopRequest::virtual_alarm},
                            {"IO", platform::StopRequest::io},
                            {"PWR", platform::StopRequest::power},
                            {"XCPU", platform::StopRequest::cpu_limit}},
                           request))
             return false;
         f.processes.stop_suite = request;
         return true;
     }},
};

// Returns what is wrong with one item, or nothing when it was applied.
std::optional<std::string> apply_item(std::string_view item, Faults& faults) {
    // Only the first '=' divides the item, so a value may itself contain '='. It cannot contain a
    // comma, because the text was already split there.
    const std::size_t equals = item.find('=');
    const std::string_view name = item.substr(0, equals);
    for (const FlagItem& flag : FLAG_ITEMS) {
        if (flag.name == name) {
            // Tests for the sign, not for a value, so "hang=" is refused as well.
            if (equals != std::string_view::npos) {
                return "item '" + std::string(name) + "' takes no value";
            }
            flag.field(faults) = true;
            return std::nullopt;
        }
    }
    for (const ValueItem& valued : VALUE_ITEMS) {
        if (valued.name == name) {
            if (equals == std::string_view::npos) {
                return "item '" + std::string(name) + "' needs a value";
            }
            // With nothing after the '=' this is an empty view, and the item's own function
            // decides whether that is acceptable.
            const std::string_view value = item.substr(equals + 1);
            if (!valued.set(faults, value)) {
                return "bad value '" + std::string(value) + "' for item '" + std::string(name) + "'";
            }
            return std::nullopt;
        }
    }
    return "unknown item '" + std::string(item) + "'";
}

}  // namespace

// Strict on purpose: a misspelt fault must stop the test, not quietly test nothing.
std::optional<std::string> parse_faults(std::string_view text, Faults& faults) {
    // Without this test the loop would report an empty text as an empty item instead of reading it
    // as no faults.
    if (text.empty()) {
        return std::nullopt;
    }
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // Also catches a trailing comma: "hang," applies `hang`, then leaves an empty rest, which
        // comes back here as an empty item.
        if (item.empty()) {
            return std::string("empty item");
        }
        if (auto problem = apply_item(item, faults)) {
            return problem;
        }
        // No comma means this was the last item. For "hang,exit=4" the first pass finds the comma
        // at 4 and drops five characters; the second finds none and ends here.
        if (comma == std::string_view::npos) {
            return std::nullopt;
        }
        text.remove_prefix(comma + 1);
    }
}

}  // namespace fault_tool
