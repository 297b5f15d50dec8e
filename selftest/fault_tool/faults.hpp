// What the fault tool is asked to do: FAULT_TOOL read into a description, grouped by the part
// of the tool that acts on it. Nothing here acts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing.hpp"

namespace fault_tool {

// How the run goes around the hook check: what it reads, whether it answers, how it ends.
struct RunFaults {
    bool probe = false;                        // answers with its arguments, stdin and environment as JSON
    bool no_read_stdin = false;                // ends before reading stdin
    bool no_output_at_all = false;             // ends after reading stdin, having written nothing
    bool hang = false;                         // waits for ever after reading stdin
    std::optional<std::size_t> hang_from_run;  // hangs when at least this many runs are in the pid file
    bool kill_self = false;                    // ends by a signal (an abort) after the hook check
    bool list_fds = false;                     // names on stderr what it was started holding open
    std::vector<std::string> stderr_lines;     // written to stderr first of all
    // A named pipe opened for writing (once the pid is recorded and the group left), which
    // waits for its reader, then after a tenth of a second of silence written a line and
    // closed, then opened to read, which waits for a writer, and the run ends: a held
    // interval in which the tool writes nothing and runs on.
    std::optional<std::string> hold_at;
    // Named pipes opened one after another before the input is read, each "r:PATH" to read or
    // "w:PATH" to write, separated by ';': each open waits until another process opens the same
    // pipe the other way, so tools that meet there must be running at the same time.
    std::optional<std::string> meet;
    int exit_status = 0;
};

// Bytes written besides the hook check's own.
struct OutputFaults {
    std::optional<std::size_t> flood_before_read;  // this many 'x' to stdout before reading stdin
    std::optional<std::size_t> flood_stdout;       // this many fill bytes at the end, on stdout
    std::optional<std::size_t> flood_stderr;       // and on stderr
    bool flood_nul = false;                        // the floods' fill is NUL bytes in place of 'y'
    bool flood_ill_formed = false;                 // or 0xFF, which is never UTF-8
    std::optional<std::size_t> nested_json;        // a line of one JSON object this many levels deep
    bool garbage = false;                          // a line of binary bytes and a colour escape
};

enum class SentinelForm { exact, extra, invalid_utf8 };
enum class Rewrite { none, same, spaced, newline };
enum class Wrap { none, messages, message_priority };
enum class Banner { none, system, highest };

// The hook-check contract bent: its checks, the primer, its envelope and the sentinel.
struct HookFaults {
    // The checks.
    bool ignore_agent = false;
    bool agent_sentinel = false;  // a subagent event records the version all the same
    bool ignore_echo = false;
    bool ignore_sentinel = false;
    // The sentinel.
    bool no_sentinel = false;
    bool late_sentinel = false;  // recorded only by the next run, which stays silent
    SentinelForm sentinel_form = SentinelForm::exact;
    Rewrite rewrite = Rewrite::none;           // what a silent run writes over a recording sentinel
    std::optional<std::size_t> sentinel_size;  // grown to this many bytes with NUL bytes that take no disk
    // The primer's text.
    bool unquoted_labels = false;
    bool header_case = false;
    std::vector<std::string> drops;           // texts taken out of the primer
    std::optional<std::string> version_text;  // in place of the version in force
    Wrap wrap = Wrap::none;
    Banner banner = Banner::none;
    // How the primer goes out.
    bool plain_primer = false;   // as plain text, with no envelope
    bool log_lines = false;      // after lines of log
    bool two_envelopes = false;  // after an envelope without a context
    bool context_not_string = false;
    std::string event_name = "PreToolUse";
    bool crlf = false;
    bool escaped_tags = false;
    // What a silent run writes all the same.
    bool context_empty_when_silent = false;
    bool primer_tag_on_stderr = false;
    bool primer_tag_in_log = false;
};

// Processes the tool starts, leaves or stops.
struct ProcessFaults {
    std::optional<std::string> pid_file;              // every process of the tool appends its id here
    bool daemon = false;                              // leaves a process holding its standard streams
    bool setsid_daemon = false;                       // leaves one in a session of its own, holding stdout
    bool quiet_setsid_daemon = false;                 // the same, with its standard streams let go
    bool leave_group = false;                         // moves into the suite's own process group
    std::optional<platform::StopRequest> stop_suite;  // what it sends the suite that runs it
    std::optional<std::size_t>
        stop_from_run;  // sends it only when at least this many runs are in the pid file
};

// An entry the tool puts at a path of its choosing, as a process left running could.
enum class PlantKind { link, hard_link, fifo };
struct Plant {
    PlantKind kind = PlantKind::link;
    std::string path;
};

// What the tool leaves in its state root besides the sentinel, and elsewhere.
struct HomeFaults {
    // Each made once the hook check is done, where its folder exists and nothing is at its
    // path yet; links and hard links lead to plant_target.
    std::vector<Plant> plants;
    std::optional<std::string> plant_target;
    std::optional<std::size_t> deep_tree;  // a chain of nested directories this deep
    std::optional<std::size_t> home_file;  // a file "big" of this many bytes and a line break
    std::optional<std::string> link_out;   // a link "outside" to this directory
    bool home_fifo = false;                // a named pipe "pipe"
    std::optional<std::string> bind_mount;      // this directory mounted on a new directory "mnt"
    std::optional<std::string> bind_over_home;  // this directory mounted over the state root itself
};

struct Faults {
    RunFaults run;
    OutputFaults output;
    HookFaults hook;
    ProcessFaults processes;
    HomeFaults home;
};

// Reads FAULT_TOOL's value: comma-separated items, each `name` or `name=value`. Returns what
// is wrong with the first bad item, or nothing when every item was taken into faults.
std::optional<std::string> parse_faults(std::string_view text, Faults& faults);

}  // namespace fault_tool
