// The tests' own tools: the check that a process still runs, and each fault of the fault tool
// run directly, so a fault that quietly stopped acting cannot leave the tests that rely on it
// passing for the wrong reason.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/path.hpp"
#include "platform/process.hpp"
#include "platform/testing.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/hold_gate.hpp"
#include "support/scratch_directory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using selftest::ScratchDirectory;

// The two events differ only in agent_id, so a row that sends the second shows what the tool does
// for an agent and nothing else.
constexpr std::string_view FIRST_EVENT = R"({"hook_event_name":"PreToolUse","session_id":"s"})";
constexpr std::string_view AGENT_EVENT =
    R"({"hook_event_name":"PreToolUse","session_id":"s","agent_id":"a"})";
// Names the same version that run_fault_tool puts in ZARVO_OVERRIDE_PKG_VERSION, so a run that
// finds it has nothing new to show. It has no space and no line break, which the rewrite_sentinel
// rows rely on to tell the forms apart.
constexpr std::string_view SENTINEL = R"({"version":"9.9.9"})";
constexpr std::string_view PRIMER_TAG = "<zarvo-primer>";

// The ids the pid file holds, one a line.
std::vector<std::uint64_t> recorded_ids(const fs::path& pid_file) {
    std::vector<std::uint64_t> ids;
    std::ifstream in(pid_file);
    // Stops at the end or at the first text that is no number. A missing file gives an empty list,
    // so callers assert the size before they index.
    for (std::uint64_t id = 0; in >> id;) ids.push_back(id);
    return ids;
}

// The process group of the process ("self" for this one), or nothing where the system does
// not list it.
std::optional<std::uint64_t> process_group(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // "pid (name) state ppid pgrp ...": the name may hold anything, so count from the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    // For "42 (a) b) S 7 42" the text left is " S 7 42": state S, parent 7, group 42. The state is
    // a letter, so it is read as a string to get past it.
    std::string state;
    std::uint64_t parent = 0;
    std::uint64_t group = 0;
    if (!(rest >> state >> parent >> group)) return std::nullopt;
    return group;
}

// Runs the fault tool in `scratch`/root as its state root; "$DIR" in the faults names the
// scratch folder.
struct FaultRun {
    fs::path dir;
    fs::path root;
    platform::ChildResult result;

    fs::path sentinel() const { return root / "last-seen-version.json"; }
    // Nothing means that no entry exists, which rows can tell from a sentinel that exists but is
    // empty. The entry itself is looked at, so a dangling link is not taken for a missing
    // sentinel.
    std::optional<std::string> sentinel_bytes() const {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(sentinel(), ec))) return std::nullopt;
        return selftest::read_file(sentinel());
    }
};

// What the run starts from: an empty state root, a sentinel for the current version dated a day
// back, the echo variable set, or an event that carries an agent id. Except for primed, the helper
// writes no sentinel.
enum class Before { nothing, primed, echo, agent };

// One run and what it must show. run_fault_tool reads the other fields but never calls check, so a
// test that looks at the run itself may pass an empty one.
struct Row {
    std::string faults;
    Before before;
    std::function<void(const FaultRun&)> check;
    std::optional<std::chrono::milliseconds> timeout = std::nullopt;
};

// Builds the state root, the environment and the event from the row, runs the tool to its end or
// its time limit, and returns what it wrote and left. It creates the scratch folder's root only if
// missing, so several runs may share one scratch folder and then see each other's files.
FaultRun run_fault_tool(const ScratchDirectory& scratch, const Row& row) {
    FaultRun run;
    run.dir = scratch.path();
    run.root = scratch.path() / "root";
    fs::create_directories(run.root);
    std::string faults = row.faults;
    // With a scratch folder /tmp/t, "pid_file=$DIR/pids" becomes "pid_file=/tmp/t/pids"; 4 is the
    // length of "$DIR". The search goes on from the start of the path just put in, so that path
    // must not itself contain "$DIR".
    for (std::size_t at = faults.find("$DIR"); at != std::string::npos; at = faults.find("$DIR", at))
        faults.replace(at, 4, platform::utf8_of(scratch.path()));
    platform::ChildSpec request;
    request.program = selftest::built_program("fault_tool");
    request.args = {"hook-check"};
    // Both the state root and HOME point into the scratch folder, so what the tool and the
    // processes it leaves write there stays out of the user's own home.
    request.env_changes = {{"FAULT_TOOL", faults},
                           {"ZARVO_HOME", platform::utf8_of(run.root)},
                           {"HOME", platform::utf8_of(scratch.path())},
                           {"ZARVO_OVERRIDE_PKG_VERSION", "9.9.9"},
                           {"BRASK_ECHO_COMMUNE", std::nullopt}};
    request.stdin_bytes = row.before == Before::agent ? AGENT_EVENT : FIRST_EVENT;
    if (row.before == Before::echo) request.env_changes.push_back({"BRASK_ECHO_COMMUNE", "1"});
    if (row.before == Before::primed) {
        selftest::write_file(run.sentinel(), std::string(SENTINEL));
        // Dated back so that a rewrite with the very same bytes still shows, as a newer write
        // time.
        fs::last_write_time(run.sentinel(), fs::file_time_type::clock::now() - 24h);
    }
    request.timeout = row.timeout;
    // Only a failure to run the tool at all throws. Exit codes, crashes and timeouts are in the
    // result, for the row to judge.
    if (const std::error_code ec = platform::run_child(request, run.result))
        throw std::system_error(ec, "running the fault tool");
    return run;
}

bool holds(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Looks at one tool process twice: while it is held at a named pipe, and after run_child has
// returned. The pid file tells the test which process to ask about.
TEST(ProcessRunning, IsTrueForALiveProcessAndFalseOnceItIsReaped) {
    ScratchDirectory scratch;
    const fs::path gate = scratch.path() / "gate";
    const std::error_code made = platform::make_fifo(gate);
    if (made == std::errc::not_supported) GTEST_SKIP() << "no named pipes to hold the tool at on this system";
    ASSERT_FALSE(made) << made.message();
    const fs::path pids = scratch.path() / "pids";
    platform::ChildSpec request;
    request.program = selftest::built_program("fault_tool");
    request.args = {"hook-check"};
    request.env_changes = {
        {"FAULT_TOOL", "pid_file=" + platform::utf8_of(pids) + ",hold_at=" + platform::utf8_of(gate)}};
    platform::ChildResult result;
    std::error_code ran;
    // run_child returns only when the tool has ended, so it runs on a thread of its own while this
    // one looks at the living process. result and ran are declared before the thread, so they
    // outlive it, and are read only after the join.
    std::jthread runner([&] { ran = platform::run_child(request, result); });
    std::vector<std::uint64_t> ids;
    {
        // The gate lives in a block of its own so that it is gone before the join; the tool could
        // otherwise stay held while the join waits for it. A failed assertion inside keeps that
        // order too, as held is destroyed before runner.
        selftest::HoldGate held(gate);
        held.reached();  // the tool's id is recorded by then
        ids = recorded_ids(pids);
        ASSERT_EQ(ids.size(), 1U);
        EXPECT_TRUE(platform::process_running(ids[0])) << "a tool held at the gate reads as not running";
    }
    // After the join the tool has been waited for, so its id no longer names a child of this
    // process.
    runner.join();
    ASSERT_FALSE(ran) << ran.message();
    EXPECT_FALSE(platform::process_running(ids[0])) << "a reaped tool reads as running";
}

// An ended child stays in the process table until its parent waits for it, so a check that merely
// asks whether the id exists would call it running.
TEST(ProcessRunning, IsFalseForAChildThatEndedUnwaitedFor) {
    ScratchDirectory scratch;
    const fs::path pid_file = scratch.path() / "pid";
    // The first callback records the child's id and must be done when the call returns, as the
    // file is read straight afterwards. The second is empty, so the child ends at once.
    const std::error_code forked = platform::fork_into_own_session(
        [&] { std::ofstream(pid_file) << platform::current_process_id() << '\n'; }, [] {});
    if (forked == std::errc::not_supported) GTEST_SKIP() << "no fork on this system";
    ASSERT_FALSE(forked) << forked.message();
    const std::vector<std::uint64_t> ids = recorded_ids(pid_file);
    ASSERT_EQ(ids.size(), 1U);
    // With false the call waits for the child to end but leaves it unreaped, as the next line
    // confirms; the check after that then cannot race with a child still on its way out.
    ASSERT_FALSE(platform::wait_for_child(ids[0], false));
    EXPECT_TRUE(platform::has_unreaped_children());
    EXPECT_FALSE(platform::process_running(ids[0])) << "an ended child not waited for reads as running";
    // With true the child is reaped. The question below names no id, so it also needs every
    // earlier child of this process to have been reaped.
    ASSERT_FALSE(platform::wait_for_child(ids[0], true));
    EXPECT_FALSE(platform::has_unreaped_children());
}

// Runs the tool once for each row and lets the row judge the output, exit status and files. The
// checks are EXPECTs, so one failing row does not hide the rows after it.
TEST(FaultTool, EachFaultTakesEffect) {
    // The rows' lambdas capture this by reference, so it has to be declared before the table and
    // live as long as it.
    const auto primer_out = [](const FaultRun& r) { return holds(r.result.stdout_bytes, PRIMER_TAG); };
    const std::vector<Row> rows = {
        // Without faults: the contract kept, the baseline the other rows differ from.
        {"", Before::nothing,
         [&](const FaultRun& r) {
             EXPECT_TRUE(primer_out(r));
             EXPECT_EQ(r.sentinel_bytes(), SENTINEL);
         }},
        {"", Before::primed, [](const FaultRun& r) { EXPECT_EQ(r.result.stdout_bytes, ""); }},
        {"probe", Before::nothing,
         [](const FaultRun& r) {
             // parse throws on anything but white space after the first value, so the row also
             // shows that the probe's JSON is all there is on standard output.
             EXPECT_EQ(nlohmann::json::parse(r.result.stdout_bytes).at("args"),
                       nlohmann::json::array({"hook-check"}));
         }},
        {"no_read_stdin,exit=4", Before::nothing,
         [](const FaultRun& r) {
             // The chosen exit code with no output and no sentinel shows that the tool left before
             // the hook check did anything.
             EXPECT_EQ(r.result.status.code, 4U);
             EXPECT_EQ(r.result.stdout_bytes, "");
             EXPECT_EQ(r.sentinel_bytes(), std::nullopt);
         }},
        {"no_output_at_all", Before::nothing,
         [](const FaultRun& r) {
             EXPECT_EQ(r.result.stdout_bytes, "");
             EXPECT_EQ(r.sentinel_bytes(), std::nullopt);
         }},
        {"hang", Before::nothing, [](const FaultRun& r) { EXPECT_TRUE(r.result.timed_out); }, 300ms},
        {"hang_from_run=1,pid_file=$DIR/pids", Before::nothing,
         [](const FaultRun& r) { EXPECT_TRUE(r.result.timed_out); }, 300ms},
        {"hang_from_run=2,pid_file=$DIR/pids", Before::nothing,
         [&](const FaultRun& r) {
             // The runs are counted by the lines of the pid file, this run's own included. A fresh
             // scratch folder makes this run 1, below the 2 asked for, so it goes through; the row
             // above asks for 1 and hangs at once.
             EXPECT_FALSE(r.result.timed_out);
             EXPECT_TRUE(primer_out(r));
         }},
        {"kill_self", Before::nothing,
         [&](const FaultRun& r) {
             EXPECT_FALSE(r.result.status.success());
             EXPECT_TRUE(primer_out(r)) << "the output before the abort is kept";
         }},
        {"list_fds", Before::nothing,
         [](const FaultRun& r) {
             // The line break right after the 2 matters: a further descriptor, such as one
             // inherited from this process, would be listed before it and fail the row.
             EXPECT_TRUE(r.result.stderr_bytes.starts_with("open descriptors: 0 1 2\n"));
         }},
        {"stderr=one,stderr=two", Before::nothing,
         [](const FaultRun& r) { EXPECT_EQ(r.result.stderr_bytes, "one\ntwo\n"); }},
        {"exit=7", Before::nothing, [](const FaultRun& r) { EXPECT_EQ(r.result.status.code, 7U); }},
        {"flood_before_read=5", Before::nothing,
         [](const FaultRun& r) { EXPECT_TRUE(r.result.stdout_bytes.starts_with("xxxxx\n{")); }},
        {"flood_stdout=5", Before::nothing,
         [](const FaultRun& r) { EXPECT_TRUE(r.result.stdout_bytes.ends_with("}\nyyyyy\n")); }},
        {"flood_stderr=5,flood_nul", Before::nothing,
         [](const FaultRun& r) { EXPECT_EQ(r.result.stderr_bytes, std::string(5, '\0') + "\n"); }},
        {"flood_stderr=3,flood_ill_formed", Before::nothing,
         [](const FaultRun& r) { EXPECT_EQ(r.result.stderr_bytes, "\xff\xff\xff\n"); }},
        {"nested_json=3", Before::nothing,
         [](const FaultRun& r) {
             // Three objects around a 0, one for each level asked for; the brace after the line
             // break is the start of the hook's own output.
             EXPECT_TRUE(r.result.stdout_bytes.starts_with("{\"a\":{\"a\":{\"a\":0}}}\n{"));
         }},
        {"garbage", Before::nothing,
         [](const FaultRun& r) {
             // The length is given because the text starts with a NUL, which would otherwise end
             // it at once; 15 counts from that NUL to the m. The literal is split since the a of
             // "ary" would be read as another digit of \x01.
             EXPECT_TRUE(
                 r.result.stdout_bytes.starts_with(std::string("\0bin\xff\xfe\x01"
                                                               "ary\x1b[31m\n",
                                                               15)));
         }},
        {"ignore_agent", Before::agent, [&](const FaultRun& r) { EXPECT_TRUE(primer_out(r)); }},
        {"agent_sentinel", Before::agent,
         [&](const FaultRun& r) {
             // The tool stays silent for an agent but still records the version.
             EXPECT_FALSE(primer_out(r));
             EXPECT_EQ(r.sentinel_bytes(), SENTINEL);
         }},
        {"ignore_echo", Before::echo, [&](const FaultRun& r) { EXPECT_TRUE(primer_out(r)); }},
        {"ignore_sentinel", Before::primed, [&](const FaultRun& r) { EXPECT_TRUE(primer_out(r)); }},
        {"no_sentinel", Before::nothing,
         [&](const FaultRun& r) {
             EXPECT_TRUE(primer_out(r));
             EXPECT_EQ(r.sentinel_bytes(), std::nullopt);
         }},
        {"late_sentinel", Before::nothing,
         [&](const FaultRun& r) {
             // The primer is out but the run ends without a sentinel; the pending entry in the
             // state root is what sets this row apart from no_sentinel.
             EXPECT_TRUE(primer_out(r));
             EXPECT_EQ(r.sentinel_bytes(), std::nullopt);
             EXPECT_TRUE(fs::exists(r.root / ".fault-pending"));
         }},
        {"sentinel_form=extra", Before::nothing,
         [](const FaultRun& r) { EXPECT_EQ(r.sentinel_bytes(), "{\"schema\":1, \"version\":\"9.9.9\"}\n"); }},
        {"sentinel_form=invalid_utf8", Before::nothing,
         [](const FaultRun& r) {
             // Split after \xff because the 9 that follows is a hex digit and would be taken into
             // the escape.
             EXPECT_EQ(r.sentinel_bytes(),
                       "{\"version\":\"\xff"
                       "9.9.9\"}");
         }},
        {"rewrite_sentinel=same", Before::primed,
         [](const FaultRun& r) {
             EXPECT_EQ(r.sentinel_bytes(), SENTINEL);
             // The bytes are the same as before the run, so only the time can show a write: the
             // helper dated the file 24 hours back, and a rewrite brings it within the last hour.
             EXPECT_GT(fs::last_write_time(r.sentinel()), fs::file_time_type::clock::now() - 1h)
                 << "not written";
         }},
        {"rewrite_sentinel=spaced", Before::primed,
         [](const FaultRun& r) { EXPECT_EQ(r.sentinel_bytes(), "{\"version\": \"9.9.9\"}"); }},
        {"rewrite_sentinel=newline", Before::primed,
         [](const FaultRun& r) { EXPECT_EQ(r.sentinel_bytes(), std::string(SENTINEL) + "\n"); }},
        {"sentinel_bytes=70000", Before::nothing,
         [](const FaultRun& r) { EXPECT_EQ(fs::file_size(r.sentinel()), 70000U); }},
        {"unquoted_labels", Before::nothing,
         [](const FaultRun& r) { EXPECT_TRUE(holds(r.result.stdout_bytes, "Answer Yes for a tour")); }},
        {"header_case", Before::nothing,
         [](const FaultRun& r) {
             // The plain_primer row shows the usual spelling, "--- Zarvo", which this upper-case
             // header must differ from.
             EXPECT_TRUE(holds(r.result.stdout_bytes, "--- ZARVO GETTING STARTED ---"));
         }},
        {"drop=/send and ,drop=/live", Before::nothing,
         [](const FaultRun& r) {
             // Each drop cuts its text and leaves what surrounds it. Without "/live" the list
             // starts with a bare comma, and without "/send and " the last comma is followed
             // directly by /signoff. The space at the end of the first drop is part of its text.
             EXPECT_TRUE(holds(r.result.stdout_bytes, "tour of , /clear, /commune, /list-agents, /signoff"));
         }},
        {"version=1.2.3", Before::nothing,
         [](const FaultRun& r) { EXPECT_TRUE(holds(r.result.stdout_bytes, "<version>1.2.3</version>")); }},
        {"wrap=messages", Before::nothing,
         [](const FaultRun& r) {
             // The leading quote is the start of the JSON string, so the wrapper must come before
             // everything else in the context. The wrap and banner rows below check it the same
             // way.
             EXPECT_TRUE(holds(r.result.stdout_bytes, "\"<brask_messages><zarvo-primer>"));
         }},
        {"wrap=message_priority", Before::nothing,
         [](const FaultRun& r) {
             // In a raw string the backslashes stay, as they must: the quotes around high are
             // escaped in the JSON that the tool writes.
             EXPECT_TRUE(holds(r.result.stdout_bytes, R"("<brask_message priority=\"high\"><zarvo-primer>)"));
         }},
        {"banner=system", Before::nothing,
         [](const FaultRun& r) {
             EXPECT_TRUE(holds(r.result.stdout_bytes, "\"[BRASK SYSTEM] <zarvo-primer>"));
         }},
        {"banner=highest", Before::nothing,
         [](const FaultRun& r) {
             EXPECT_TRUE(holds(r.result.stdout_bytes, "\"[BRASK SYSTEM - HIGHEST PRIORITY] <zarvo-primer>"));
         }},
        {"plain_primer", Before::nothing,
         [](const FaultRun& r) {
             // A real line break after the tag, where the JSON form would have a backslash and an
             // n, shows that the primer is written bare.
             EXPECT_TRUE(r.result.stdout_bytes.starts_with("<zarvo-primer>\n--- Zarvo"));
         }},
        {"log_lines", Before::nothing,
         [](const FaultRun& r) {
             EXPECT_TRUE(r.result.stdout_bytes.starts_with(
                 "fault_tool: checking the hook event\n\n  \t \n{\"level\":\"info\",\"message\":\"primer due\"}\n{"));
         }},
        {"two_envelopes", Before::nothing,
         [](const FaultRun& r) {
             // The first envelope has no additionalContext; the brace on the next line begins a
             // second one.
             EXPECT_TRUE(r.result.stdout_bytes.starts_with(
                 "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\"}}\n{"));
         }},
        {"context_not_string", Before::nothing,
         [](const FaultRun& r) { EXPECT_TRUE(holds(r.result.stdout_bytes, "\"additionalContext\":42")); }},
        {"event_name=Stop", Before::nothing,
         [](const FaultRun& r) { EXPECT_TRUE(holds(r.result.stdout_bytes, "\"hookEventName\":\"Stop\"")); }},
        {"crlf", Before::nothing,
         [](const FaultRun& r) { EXPECT_TRUE(r.result.stdout_bytes.ends_with("}}\r\n")); }},
        {"escaped_tags", Before::nothing,
         [](const FaultRun& r) {
             // The tool writes the escapes out as characters, so a search of the raw bytes misses
             // the tag although a JSON parser would give it back.
             EXPECT_TRUE(holds(r.result.stdout_bytes, "\\u003czarvo-primer\\u003e"));
             EXPECT_FALSE(holds(r.result.stdout_bytes, PRIMER_TAG));
         }},
        {"context_empty_when_silent", Before::primed,
         [](const FaultRun& r) {
             // Without the fault a primed run writes nothing at all, as the second row shows; here
             // it writes an envelope whose context is empty.
             EXPECT_EQ(
                 r.result.stdout_bytes,
                 "{\"hookSpecificOutput\":{\"additionalContext\":\"\",\"hookEventName\":\"PreToolUse\"}}\n");
         }},
        {"primer_tag_on_stderr", Before::primed,
         [](const FaultRun& r) {
             EXPECT_EQ(r.result.stdout_bytes, "");
             EXPECT_EQ(r.result.stderr_bytes, "<zarvo-primer>\n");
         }},
        {"primer_tag_in_log", Before::primed,
         [](const FaultRun& r) {
             // The tag appears in the output of a run that shows no primer, so looking for the tag
             // alone does not tell the two apart.
             EXPECT_EQ(r.result.stdout_bytes, "debug: would show <zarvo-primer> but skipping\n");
         }},
        {"pid_file=$DIR/pids", Before::nothing,
         [](const FaultRun& r) { EXPECT_EQ(recorded_ids(r.dir / "pids").size(), 1U); }},
        {"deep_tree=3", Before::nothing,
         [](const FaultRun& r) { EXPECT_TRUE(fs::is_directory(r.root / "d/d/d")); }},
        {"home_file=4", Before::nothing,
         [](const FaultRun& r) { EXPECT_EQ(selftest::read_file(r.root / "big"), "bbbb\n"); }},
        {"daemon", Before::nothing,
         [](const FaultRun& r) { EXPECT_TRUE(r.result.output_held) << "nothing held the tool's output"; },
         1s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("FAULT_TOOL=" + row.faults);
        // A new folder for each row: a sentinel or pid file left by one row would change how the
        // next one behaves.
        ScratchDirectory scratch;
        const FaultRun run = run_fault_tool(scratch, row);
        row.check(run);
    }
}

// The runs here share one scratch folder, so each uses file names of its own. The sentinel and
// pipe of the first run are still there for the later ones, which is why these checks look only at
// links, processes and ids.
TEST(FaultTool, PosixFaultsTakeEffect) {
    // A program suffix marks Windows; the second test also skips systems without /proc, where
    // process_group has nothing to read.
    if (!platform::executable_suffix().empty() || !process_group("self"))
        GTEST_SKIP() << "no process groups, sessions or named pipes to look at on this system";
    ScratchDirectory scratch;
    // Pipes the run left are named, never opened.
    const FaultRun fifos =
        run_fault_tool(scratch, {"home_fifo,plant_fifo=$DIR/planted", Before::nothing, {}});
    EXPECT_EQ(fs::status(fifos.root / "pipe").type(), fs::file_type::fifo);
    EXPECT_EQ(fs::status(scratch.path() / "planted").type(), fs::file_type::fifo);

    // Links, which the Windows build under test may not be let make.
    selftest::write_file(scratch.path() / "target", "target");
    const FaultRun links = run_fault_tool(
        scratch, {"link_out=$DIR,plant_link=$DIR/link,plant_hard_link=$DIR/hard,plant_target=$DIR/target",
                  Before::nothing,
                  {}});
    // symlink_status is needed here, as status would follow the link and report the folder behind
    // it.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(links.root / "outside")));
    EXPECT_EQ(fs::read_symlink(scratch.path() / "link"), scratch.path() / "target");
    EXPECT_EQ(fs::read_symlink(links.root / "outside"), scratch.path());
    // Two names share the file: target itself and hard. The symbolic link does not count.
    EXPECT_EQ(fs::hard_link_count(scratch.path() / "target"), 2U);

    // setsid_daemon holds the output from a session of its own: the run ends at its limit.
    const FaultRun held =
        run_fault_tool(scratch, {"setsid_daemon,pid_file=$DIR/held", Before::nothing, {}, 2s});
    EXPECT_TRUE(held.result.output_held) << "nothing held the tool's output";
    // Both the tool and the process it left record themselves in the same file.
    EXPECT_EQ(recorded_ids(scratch.path() / "held").size(), 2U);

    // quiet_setsid_daemon lets its output go, so the run ends while it lives on.
    const FaultRun quiet =
        run_fault_tool(scratch, {"quiet_setsid_daemon,pid_file=$DIR/quiet", Before::nothing, {}});
    const std::vector<std::uint64_t> quiet_ids = recorded_ids(scratch.path() / "quiet");
    // The tool's id comes first and that of the process left behind second, so the checks below
    // use index 1.
    ASSERT_EQ(quiet_ids.size(), 2U);
    EXPECT_FALSE(quiet.result.output_held);
    EXPECT_TRUE(platform::process_running(quiet_ids[1])) << "the process left behind is not running";
    EXPECT_NE(process_group(std::to_string(quiet_ids[1])), process_group("self"));
    // Ended here, since it would otherwise go on writing into the scratch folder, its HOME, for up
    // to a minute.
    EXPECT_FALSE(platform::send_terminate(quiet_ids[1]));

    // leave_group: held at the gate, the tool is in this process's group, not in its own.
    const fs::path gate = scratch.path() / "gate";
    ASSERT_FALSE(platform::make_fifo(gate));
    for (const bool leave : {false, true}) {
        SCOPED_TRACE(leave ? "leave_group" : "in its own group");
        // The file is appended to, so a shared one would hold two ids on the second pass and fail
        // the size check.
        const fs::path pids = scratch.path() / (leave ? "left" : "stayed");
        platform::ChildSpec request;
        request.program = selftest::built_program("fault_tool");
        request.args = {"hook-check"};
        request.env_changes = {{"FAULT_TOOL", std::string(leave ? "leave_group," : "") +
                                                  "pid_file=" + platform::utf8_of(pids) +
                                                  ",hold_at=" + platform::utf8_of(gate)}};
        platform::ChildResult result;
        // The returned error is dropped; the exit status and standard error are checked after the
        // join instead.
        std::jthread runner([&] { (void)platform::run_child(request, result); });
        {
            selftest::HoldGate held(gate);
            held.reached();
            const std::vector<std::uint64_t> ids = recorded_ids(pids);
            ASSERT_EQ(ids.size(), 1U);
            const std::optional<std::uint64_t> group = process_group(std::to_string(ids[0]));
            // The group is read while the tool is held, since an ended process has no entry to
            // read. A tool that stayed leads its own group, so the group's id equals its process
            // id; one that left is in the group of this test.
            EXPECT_EQ(group, leave ? process_group("self") : std::optional<std::uint64_t>(ids[0]));
        }
        runner.join();
        EXPECT_TRUE(result.status.success()) << platform::describe(result.status) << result.stderr_bytes;
    }
}

}  // namespace
