/*
 * Runs small hand-made cases through the runner's loop inside this process and compares the
 * recorded event lines, outcomes and captured text with what is expected. One helper builds a run
 * context for a single call, while a second takes the caller's context, so that a test can request
 * a stop and inspect it afterwards. Order between threads is forced by gates: a case body waits at
 * a shared gate, and the recording sink opens it when a named event arrives. An opened gate stays
 * open, so tests close the gates before they use them again. Later tests call the worker count and
 * failure report functions directly.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread.hpp"
#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/failure_report.hpp"
#include "runner/settings.hpp"
#include "runner/run_context.hpp"
#include "runner/run_loop.hpp"
#include "runner/stop.hpp"
#include "support/descriptors.hpp"
#include "support/gate.hpp"
#include "support/recording_sink.hpp"

namespace {

using namespace std::chrono_literals;
using runner::BodyResult;
using runner::CaseDescriptor;
using runner::CaseKind;
using runner::CaseOutcome;
using runner::RunConfig;
using runner::ShouldFail;
using selftest::Done;
using selftest::Gate;
using selftest::ignored;
using selftest::RecordingSink;
using Lines = std::vector<std::string>;

// Case bodies take no arguments, so the gates they wait at have to be reachable from file scope.
// What an index means is settled by each test, through the events it lets open that gate.
Gate GATES[4];
// A fresh, never-freed gate per run: the case waiting here outlives its run.
std::atomic<Gate*> LEFT_RUNNING_GATE{nullptr};

// Has to come before each run that relies on GATES. A gate left open by an earlier row would let a
// body through at once, and the finishing order would depend on timing again.
void close_gates() {
    for (Gate& gate : GATES) gate.close();
}

// Selects from the registry and runs what was selected, as the runner's entry does, with
// failure reports that carry no note.
RecordingSink run(const RunConfig& config, const std::vector<const CaseDescriptor*>& registry,
                  std::uint64_t workers, std::map<std::string, Gate*> opens = {},
                  std::chrono::steady_clock::duration slow_after = std::chrono::seconds(60),
                  std::string refuse = {}) {
    // Done for each run, so that a test does not rely on another one having installed the streams
    // before it.
    runner::install_capture_streams();
    // The lookup answers that no setting exists, so the environment of the test process has no
    // influence. The `true` marks the note as already spent, which is why expected reports end
    // with the failure message.
    runner::RunContext context([](std::string_view) { return std::nullopt; }, true);
    RecordingSink sink;
    sink.opens = std::move(opens);
    sink.refuse = std::move(refuse);
    runner::LoopSettings settings;
    // The context lives on this stack frame and is gone after the return. This helper therefore
    // suits just cases that end within their run; one that outlives it needs a context that is
    // kept, as in the test of a case left running.
    settings.run = &context;
    settings.workers = workers;
    settings.slow_after = slow_after;
    // The loop's error is stored next to the recorded events, so a test gets everything about the
    // run from one returned object.
    sink.error = runner::run_cases(config, runner::select_run(config, registry), sink, settings);
    return sink;
}

// The failure report with the thread id, which changes from run to run, as "TID".
std::string without_thread_ids(const std::string& text) {
    // `$1` puts the thread's name back and just the number is replaced: `thread 'first' (1234)
    // panicked at ` becomes `thread 'first' (TID) panicked at `. The expression is static, so it
    // is compiled once.
    static const std::regex ID("\nthread '([^']*)' \\([0-9]+\\) panicked at ");
    return std::regex_replace(text, ID, "\nthread '$1' (TID) panicked at ");
}

// The path of this file as failure reports show it.
std::string native(std::string path) {
    // On Windows `selftest/run_loop_test.cpp` turns into `selftest\run_loop_test.cpp`; where the
    // separator is a slash, nothing changes. It is applied just to the place of the failed check.
    // The source paths that `make` sets by hand are expected with their slashes as written.
    for (char& c : path) {
        if (c == '/') c = static_cast<char>(std::filesystem::path::preferred_separator);
    }
    return path;
}

// ---- case bodies ----

const runner::SourceLocation CHECK_AT = runner::SourceLocation::current();

BodyResult passes() { return std::nullopt; }

// The failure is reported at CHECK_AT and not at the line of the call, so the expected text can be
// built from that constant and survives edits to this file. The return after the failed check is
// not reached.
BodyResult fails_a_check() {
    runner::check(false, "check says boom", CHECK_AT);
    return std::nullopt;
}

// Quotes and a backslash are in the text on purpose: the captured report shows them as they are,
// while the message about a missing substring shows them escaped.
BodyResult throws_a_standard_exception() { throw std::runtime_error("runtime says \"boom\" in C:\\dir"); }

// Fails without throwing: a body that returns a text has failed with that text, and `std::nullopt`
// means it passed.
BodyResult returns_a_failure_text() { return std::string("returned text says boom"); }

// A thrown value that carries no text, so there is nothing in which an expected substring could be
// looked for.
BodyResult throws_an_int() { throw 42; }

// Writes to the three standard output streams of C++, so the capture has to hold their text in the
// order written. The thread name in the first line shows which case the thread was started for.
BodyResult prints_to_every_stream() {
    std::cout << "out " << runner::current_thread_name() << std::endl;
    std::cerr << "err\n";
    std::clog << "log\n";
    return std::nullopt;
}

// Given to cases that must not start. Should one run after all, both its outcome and its captured
// text differ from what the tests expect.
BodyResult prints_and_fails() {
    std::cout << "a body that must never run\n";
    runner::fail("a body that must never run");
}

// The index is a template parameter, so each gate gets a body of its own without arguments. The
// name is printed before the wait, so it is in the capture whatever opens the gate.
template <int Index>
BodyResult prints_its_name_then_waits() {
    std::cout << runner::current_thread_name() << '\n';
    GATES[Index].wait();
    return std::nullopt;
}

// Stays running after its slow event while the loop goes round for other cases, so a
// second event for it would show.
BodyResult waits_then_lingers() {
    GATES[0].wait();
    GATES[3].wait();
    return std::nullopt;
}

// The gate is reached through a pointer that the test must set before the run starts, because this
// body may still be waiting when the test has returned.
BodyResult waits_past_its_run() {
    LEFT_RUNNING_GATE.load()->wait();
    return std::nullopt;
}

// Writes from both cases interleave in time; each capture must hold only its own.
BodyResult writes_around_the_other() {
    // The steps are forced: `first 1`, gate 0, then `second 1` from the other case, gate 1, then
    // `first 2`. The wait at gate 2 holds this case back until the test has seen the other one
    // complete, so the order of the results is fixed as well.
    std::cout << "first 1\n";
    GATES[0].open();
    GATES[1].wait();
    std::cout << "first 2\n";
    GATES[2].wait();
    return std::nullopt;
}

// Writes its line while the other case is between its two lines. If the captures were shared,
// `second 1` would stand in the middle of the other case's text.
BodyResult writes_between_the_other() {
    GATES[0].wait();
    std::cout << "second 1\n";
    GATES[1].open();
    return std::nullopt;
}

BodyResult prints_from_a_plain_thread() {
    std::cout << "case before\n";
    std::thread helper([] { std::cout << "(a plain helper thread of a case writes here, uncaptured)\n"; });
    helper.join();
    std::cout << "case after\n";
    return std::nullopt;
}

BodyResult prints_from_a_captured_thread() {
    std::cout << "case before\n";
    std::thread helper = runner::start_captured_thread([] { std::cout << "captured helper\n"; });
    // Joining before the last line fixes the order of the captured text, and the helper has ended
    // before its case does.
    helper.join();
    std::cout << "case after\n";
    return std::nullopt;
}

// Reports what it finds through its outcome: with a capture installed it returns a failure text,
// so the test can tell both situations apart without looking at the real standard output.
BodyResult sees_no_capture() {
    if (runner::thread_capture() != nullptr) return std::string("a capture is installed");
    std::cout << "(a no-capture case writes here)\n";
    return std::nullopt;
}

CaseDescriptor make(std::string_view name, runner::CaseBody body, ShouldFail should_fail = {}) {
    CaseDescriptor descriptor;
    descriptor.name = name;
    descriptor.source_file = "selftest/run_loop_test.cpp";
    descriptor.start_line = 7;
    descriptor.start_col = 4;
    descriptor.should_fail = should_fail;
    descriptor.body = body;
    return descriptor;
}

// ---- tests ----

TEST(RunLoop, OneWorkerRunsEachCaseToItsEndOnAThreadNamedAfterIt) {
    const CaseDescriptor first = make("first", prints_to_every_stream);
    const CaseDescriptor second = make("second", prints_to_every_stream);
    const RecordingSink sink = run(RunConfig{}, {&first, &second}, 1);
    EXPECT_FALSE(sink.error);
    // With one worker a case completes before the next one starts. The number of filtered cases
    // and the number of selected ones are announced ahead of the first start.
    EXPECT_EQ(sink.lines, (Lines{"filtered out 0", "run start 2", "start first", "completed first",
                                 "start second", "completed second"}));
    ASSERT_EQ(sink.done.size(), 2u);
    EXPECT_EQ(sink.done[0].outcome, "passed");
    EXPECT_EQ(sink.done[0].captured, "out first\nerr\nlog\n");
    EXPECT_EQ(sink.done[1].captured, "out second\nerr\nlog\n");
    EXPECT_FALSE(sink.done[0].timed);
}

TEST(RunLoop, IgnoredCasesCompleteAtOnceWithoutRunningAndCountsComeFirst) {
    const CaseDescriptor alpha = make("alpha", passes);
    const CaseDescriptor plain = ignored(make("ignored_plain", prints_and_fails), std::nullopt);
    const CaseDescriptor reasoned = ignored(make("ignored_with_reason", prints_and_fails), "slow");
    const CaseDescriptor zulu = make("zulu", prints_to_every_stream);
    RunConfig config;
    // Two filters select a case when either matches, so three of the four cases stay and `alpha`
    // accounts for `filtered out 1`.
    config.filters = {"ignored", "zulu"};
    for (const std::uint64_t workers : {1, 2}) {
        const RecordingSink sink = run(config, {&alpha, &plain, &reasoned, &zulu}, workers);
        EXPECT_FALSE(sink.error);
        const Lines one_by_one{"filtered out 1", "run start 3", "start ignored_plain",
                               "completed ignored_plain", "start ignored_with_reason",
                               "completed ignored_with_reason", "start zulu", "completed zulu"};
        // The first ignored result frees a worker, so zulu starts before the second is reported.
        const Lines two_at_once{"filtered out 1", "run start 3", "start ignored_plain",
                                "start ignored_with_reason", "completed ignored_plain", "start zulu",
                                "completed ignored_with_reason", "completed zulu"};
        EXPECT_EQ(sink.lines, workers == 1 ? one_by_one : two_at_once) << workers << " workers";
        ASSERT_EQ(sink.done.size(), 3u);
        EXPECT_EQ(sink.done[0].outcome, "ignored");
        EXPECT_EQ(sink.done[0].captured, "");
        EXPECT_EQ(sink.done[0].ignore_reason, std::nullopt);
        EXPECT_EQ(sink.done[1].outcome, "ignored");
        EXPECT_EQ(sink.done[1].captured, "");
        EXPECT_EQ(sink.done[1].ignore_reason, std::optional<std::string>("slow"));
        EXPECT_EQ(sink.done[2].outcome, "passed");
        EXPECT_EQ(sink.done[2].captured, "out zulu\nerr\nlog\n");
    }
}

TEST(RunLoop, IgnoredModesDecideWhetherIgnoredCasesRun) {
    const CaseDescriptor skipped = ignored(make("ignored_case", prints_to_every_stream), "later");
    const CaseDescriptor plain = make("plain_case", passes);
    // `report` lists the ignored case without running it, `include` runs it like the others, and
    // `only` leaves out the cases that are not ignored. The body prints and passes, so `passed`
    // for it means that it really ran.
    const struct {
        runner::IgnoredMode mode;
        Lines expected;  // completed cases as "name: outcome"
    } rows[] = {
        {runner::IgnoredMode::report, {"ignored_case: ignored", "plain_case: passed"}},
        {runner::IgnoredMode::include, {"ignored_case: passed", "plain_case: passed"}},
        {runner::IgnoredMode::only, {"ignored_case: passed"}},
    };
    for (const auto& row : rows) {
        RunConfig config;
        config.ignored_mode = row.mode;
        const RecordingSink sink = run(config, {&skipped, &plain}, 1);
        Lines outcomes;
        for (const Done& done : sink.done) outcomes.push_back(done.name + ": " + done.outcome);
        EXPECT_EQ(outcomes, row.expected) << static_cast<int>(row.mode);
    }
}

TEST(RunLoop, BenchModeCompletesEveryCaseIgnoredWithoutRunningIt) {
    const CaseDescriptor first = make("first", prints_and_fails);
    const CaseDescriptor second = make("second", prints_to_every_stream);
    RunConfig config;
    // Both cases are ordinary ones, so with cases switched off and benchmarks on they are still
    // started and completed, but as ignored. The empty capture proves that the second body, which
    // prints, was not called.
    config.run_cases = false;
    config.run_benchmarks = true;
    const struct {
        std::uint64_t workers;
        Lines expected;
    } rows[] = {
        {1, {"filtered out 0", "run start 2", "start first", "completed first", "start second",
             "completed second"}},
        {2, {"filtered out 0", "run start 2", "start first", "start second", "completed first",
             "completed second"}},
    };
    for (const auto& row : rows) {
        const RecordingSink sink = run(config, {&first, &second}, row.workers);
        EXPECT_EQ(sink.lines, row.expected) << row.workers << " workers";
        ASSERT_EQ(sink.done.size(), 2u);
        for (const Done& done : sink.done) {
            EXPECT_EQ(done.outcome, "ignored") << done.name;
            EXPECT_EQ(done.captured, "") << done.name;
        }
    }
}

TEST(RunLoop, OutcomeFollowsTheBodyAndTheExpectedFailureMode) {
    // Five bodies are crossed with four modes, which gives 20 cases. One further case without a
    // source path brings the registry to 21.
    const struct {
        const char* label;
        runner::CaseBody body;
    } bodies[] = {
        {"returns", passes},
        {"check", fails_a_check},
        {"exception", throws_a_standard_exception},
        {"failure_text", returns_a_failure_text},
        {"int", throws_an_int},
    };
    const struct {
        const char* label;
        ShouldFail should_fail;
    } modes[] = {
        {"must_pass", {}},
        {"must_fail", {ShouldFail::Mode::must_fail, {}}},
        {"with_boom", {ShouldFail::Mode::must_fail_with, "boom"}},
        {"with_absent", {ShouldFail::Mode::must_fail_with, "absent"}},
    };
    std::vector<std::string> names;
    // If the vector grew, it would move its strings, and a short string keeps its characters
    // inside the object, so the views in earlier descriptors would dangle. Twenty names are added
    // to the room for 21, so no move happens.
    names.reserve(std::size(bodies) * std::size(modes) + 1);  // the descriptors view these
    std::vector<CaseDescriptor> cases;
    for (const auto& body : bodies) {
        for (const auto& mode : modes) {
            names.push_back(std::string(body.label) + "/" + mode.label);
            cases.push_back(make(names.back(), body.body, mode.should_fail));
        }
    }
    cases.push_back(make("returns/must_fail/no_source", passes, {ShouldFail::Mode::must_fail, {}}));
    // An empty path makes the message end after `as expected`, without the ` at ` part and the
    // line and column.
    cases.back().source_file = "";
    // The pointers are taken after the last `push_back`, since growing `cases` would move the
    // descriptors and leave earlier pointers invalid.
    std::vector<const CaseDescriptor*> registry;
    for (const CaseDescriptor& c : cases) registry.push_back(&c);

    const RecordingSink sink = run(RunConfig{}, registry, 1);
    Lines outcomes;
    for (const Done& done : sink.done) outcomes.push_back(done.name + ": " + done.outcome);
    // Any failure satisfies `must_fail`, even the thrown int, while `must_fail_with` also needs
    // the substring in the failure's text. The int has no text, so it fails that mode for `boom`
    // and `absent` alike, with a message that names the type instead.
    EXPECT_EQ(outcomes, (Lines{
        "returns/must_pass: passed",
        "returns/must_fail: failed_with_message: test did not panic as expected at selftest/run_loop_test.cpp:7:4",
        "returns/with_boom: failed_with_message: test did not panic as expected at selftest/run_loop_test.cpp:7:4",
        "returns/with_absent: failed_with_message: test did not panic as expected at selftest/run_loop_test.cpp:7:4",
        "check/must_pass: failed",
        "check/must_fail: passed",
        "check/with_boom: passed",
        "check/with_absent: failed_with_message: panic did not contain expected string\n"
        R"(      panic message: "check says boom")" "\n"
        R"( expected substring: "absent")",
        "exception/must_pass: failed",
        "exception/must_fail: passed",
        "exception/with_boom: passed",
        "exception/with_absent: failed_with_message: panic did not contain expected string\n"
        R"(      panic message: "runtime says \"boom\" in C:\\dir")" "\n"
        R"( expected substring: "absent")",
        "failure_text/must_pass: failed",
        "failure_text/must_fail: passed",
        "failure_text/with_boom: passed",
        "failure_text/with_absent: failed_with_message: panic did not contain expected string\n"
        R"(      panic message: "returned text says boom")" "\n"
        R"( expected substring: "absent")",
        "int/must_pass: failed",
        "int/must_fail: passed",
        "int/with_boom: failed_with_message: expected panic with string value,\n"
        " found non-string value: `int`\n"
        R"(     expected substring: "boom")",
        "int/with_absent: failed_with_message: expected panic with string value,\n"
        " found non-string value: `int`\n"
        R"(     expected substring: "absent")",
        "returns/must_fail/no_source: failed_with_message: test did not panic as expected",
    }));

    // What each body leaves in its capture does not depend on the mode.
    std::map<std::string, std::string> captured;
    // One mode is enough to show what a body leaves behind, so just the five `/must_pass` cases
    // are kept, with their thread ids replaced.
    for (const Done& done : sink.done) {
        if (done.name.ends_with("/must_pass")) captured[done.name] = without_thread_ids(done.captured);
    }
    // A failed check knows its own place, so its report names CHECK_AT in the platform's path
    // form. The other failures here have no place and fall back to the one in the descriptor.
    const std::string check_place = native("selftest/run_loop_test.cpp") + ":" +
                                    std::to_string(CHECK_AT.line()) + ":" +
                                    std::to_string(CHECK_AT.column());
    EXPECT_EQ(captured, (std::map<std::string, std::string>{
        {"returns/must_pass", ""},
        {"check/must_pass",
         "\nthread 'check/must_pass' (TID) panicked at " + check_place + ":\ncheck says boom\n"},
        {"exception/must_pass",
         "\nthread 'exception/must_pass' (TID) panicked at selftest/run_loop_test.cpp:7:4:\n"
         "runtime says \"boom\" in C:\\dir\n"},
        {"failure_text/must_pass",
         "\nthread 'failure_text/must_pass' (TID) panicked at selftest/run_loop_test.cpp:7:4:\n"
         "returned text says boom\n"},
        {"int/must_pass",
         "\nthread 'int/must_pass' (TID) panicked at selftest/run_loop_test.cpp:7:4:\n"
         "a value of type `int` was thrown\n"},
    }));
}

TEST(RunLoop, WorkersRunUpToTheirCountAndResultsComeInArrivalOrder) {
    const CaseDescriptor first = make("first", prints_its_name_then_waits<0>);
    const CaseDescriptor second = make("second", prints_its_name_then_waits<1>);
    const CaseDescriptor third = make("third", prints_its_name_then_waits<2>);
    Gate* const a = &GATES[0];
    Gate* const b = &GATES[1];
    Gate* const c = &GATES[2];
    // The two-worker row runs like this: `start second` opens `b`, so the second case completes
    // and frees its worker; `start third` opens `c`, so the third completes; that opens `a`, and
    // the first case, which started before the others, completes last.
    const struct {
        std::uint64_t workers;
        std::map<std::string, Gate*> opens;  // forces the order in which cases finish
        Lines expected;
    } rows[] = {
        {1,
         {{"start first", a}, {"start second", b}, {"start third", c}},
         {"filtered out 0", "run start 3", "start first", "completed first", "start second",
          "completed second", "start third", "completed third"}},
        // The third case waits for a free worker.
        {2,
         {{"start second", b}, {"start third", c}, {"completed third", a}},
         {"filtered out 0", "run start 3", "start first", "start second", "completed second",
          "start third", "completed third", "completed first"}},
        {3,
         {{"start third", c}, {"completed third", b}, {"completed second", a}},
         {"filtered out 0", "run start 3", "start first", "start second", "start third",
          "completed third", "completed second", "completed first"}},
    };
    for (const auto& row : rows) {
        // The rows reuse the same three gates, and each finished run leaves them open.
        close_gates();
        const RecordingSink sink = run(RunConfig{}, {&first, &second, &third}, row.workers, row.opens);
        EXPECT_FALSE(sink.error);
        EXPECT_EQ(sink.lines, row.expected) << row.workers << " workers";
        for (const Done& done : sink.done) {
            EXPECT_EQ(done.outcome, "passed") << done.name;
            // The body prints its thread's name, so the capture doubles as proof that the thread
            // was named after the case.
            EXPECT_EQ(done.captured, done.name + "\n") << "the thread is named after its case";
        }
    }
}

TEST(RunLoop, CasesRunningAtOnceKeepTheirOwnCapture) {
    close_gates();
    const CaseDescriptor first = make("first", writes_around_the_other);
    const CaseDescriptor second = make("second", writes_between_the_other);
    // Gate 2 opens when the second case's result is reported, and the first case can't end before
    // that. Results are recorded as they arrive, so `done[0]` below is the second case.
    const RecordingSink sink = run(RunConfig{}, {&first, &second}, 2, {{"completed second", &GATES[2]}});
    EXPECT_EQ(sink.lines, (Lines{"filtered out 0", "run start 2", "start first", "start second",
                                 "completed second", "completed first"}));
    ASSERT_EQ(sink.done.size(), 2u);
    EXPECT_EQ(sink.done[0].captured, "second 1\n");
    EXPECT_EQ(sink.done[1].captured, "first 1\nfirst 2\n");
}

TEST(RunLoop, ACaseStillRunningAfterTheThresholdIsReportedSlowOnceAndOnlyWithSeveralWorkers) {
    // In the first row `slow lingers` opens gate 0, but the case then stops at gate 3 until
    // `after` has completed. Meanwhile the loop reports two more slow cases and starts one, with
    // `lingers` still past its threshold. A repeated report for it would add a line and fail the
    // comparison.
    const CaseDescriptor lingers = make("lingers", waits_then_lingers);
    const CaseDescriptor first = make("first", prints_its_name_then_waits<0>);
    const CaseDescriptor second = make("second", prints_its_name_then_waits<1>);
    const CaseDescriptor first_done = make("first_done", prints_its_name_then_waits<1>);
    const CaseDescriptor after = make("after", prints_its_name_then_waits<2>);
    const CaseDescriptor quick = make("quick", passes);
    // Each case waits at a gate that only its own slow event (or a later one) opens, so every
    // order below is forced; no case waits for time to pass.
    const struct {
        std::uint64_t workers;
        std::vector<const CaseDescriptor*> registry;
        // In the second row the first case's own slow event opens nothing. It waits for gate 0,
        // which opens when the second case completes, so both are still running when their
        // thresholds pass.
        std::map<std::string, Gate*> opens;
        std::chrono::milliseconds slow_after;
        Lines expected;
    } rows[] = {
        {2,
         {&lingers, &first_done, &after},
         {{"slow lingers", &GATES[0]}, {"slow first_done", &GATES[1]}, {"slow after", &GATES[2]},
          {"completed after", &GATES[3]}},
         0ms,
         {"filtered out 0", "run start 3", "start lingers", "start first_done", "slow lingers",
          "slow first_done", "completed first_done", "start after", "slow after", "completed after",
          "completed lingers"}},
        {2,
         {&first, &second},
         {{"slow second", &GATES[1]}, {"completed second", &GATES[0]}},
         1ms,
         {"filtered out 0", "run start 2", "start first", "start second", "slow first",
          "slow second", "completed second", "completed first"}},
        // Past its threshold the moment it starts, yet one worker never reports it.
        {1,
         {&quick},
         {},
         0ms,
         {"filtered out 0", "run start 1", "start quick", "completed quick"}},
    };
    for (const auto& row : rows) {
        close_gates();
        const RecordingSink sink = run(RunConfig{}, row.registry, row.workers, row.opens, row.slow_after);
        EXPECT_EQ(sink.lines, row.expected) << row.workers << " workers";
    }
}

TEST(RunLoop, CasesThatNeverRanOrHaveFinishedAreNeverReportedSlow) {
    // Two workers are used because slow reports are made with several workers but not with one.
    // The threshold is zero, so a loop that tracked deadlines for ignored cases would add a slow
    // line here.
    const CaseDescriptor first = ignored(make("ignored_first", prints_and_fails), std::nullopt);
    const CaseDescriptor second = ignored(make("ignored_second", prints_and_fails), "later");
    close_gates();
    // Every deadline has passed by the time the loop looks.
    const RecordingSink sink = run(RunConfig{}, {&first, &second}, 2, {}, 0ms);
    EXPECT_EQ(sink.lines, (Lines{"filtered out 0", "run start 2", "start ignored_first",
                                 "start ignored_second", "completed ignored_first",
                                 "completed ignored_second"}));
}

TEST(RunLoop, FailFastWithOneWorkerStopsAfterTheFirstFailedOutcome) {
    CaseDescriptor before = make("before", passes);
    CaseDescriptor after = make("after", passes);
    // The limit is set for unit cases, so this case must be of that kind to exceed it. `before`
    // keeps its default kind and still has to pass in the same row, which shows that the limit
    // does not reach it.
    CaseDescriptor over_time = make("stops", passes);
    over_time.kind = CaseKind::unit;
    runner::TimeOptions zero_unit_limit;
    zero_unit_limit.error_on_excess = true;
    zero_unit_limit.unit = {0ms, 0ms};
    const struct {
        CaseDescriptor stops;
        std::optional<runner::TimeOptions> time_options;
        std::string outcome;
    } rows[] = {
        {make("stops", fails_a_check), std::nullopt, "failed"},
        {make("stops", passes, {ShouldFail::Mode::must_fail, {}}), std::nullopt,
         "failed_with_message: test did not panic as expected at selftest/run_loop_test.cpp:7:4"},
        {over_time, zero_unit_limit, "over_time_limit"},
    };
    for (const auto& row : rows) {
        RunConfig config;
        config.fail_fast = true;
        config.time_options = row.time_options;
        const RecordingSink sink = run(config, {&before, &row.stops, &after}, 1);
        // Stopping at the first failure is the behaviour asked for and not an error of the run.
        // `after` appears in no event, not even as started.
        EXPECT_FALSE(sink.error);
        EXPECT_EQ(sink.lines, (Lines{"filtered out 0", "run start 3", "start before",
                                     "completed before", "start stops", "completed stops"}));
        ASSERT_EQ(sink.done.size(), 2u);
        EXPECT_EQ(sink.done[0].outcome, "passed");
        EXPECT_EQ(sink.done[1].outcome, row.outcome);
    }
}

// ---- stopping ----

// Cases that wait for their run's stop as a tool run does, and count how they left.
std::atomic<int> ENDED_BY_THE_STOP{0};
// Opened by a body once it is running, so a test can wait until the cases are really under way
// before it requests the stop. Tests close these gates before a run, as with GATES.
Gate RUNNING[2];

template <int Index>
BodyResult runs_until_stopped() {
    const std::stop_token stop = runner::case_stop();
    Gate stopped;
    // If the stop was requested earlier, the callback runs inside this constructor, so a request
    // made before the body got here is not lost. The gate is declared first and so destroyed last:
    // the callback's destructor waits for a call in progress on another thread, which still uses
    // the gate.
    const std::stop_callback wake(stop, [&] { stopped.open(); });
    RUNNING[Index].open();
    stopped.wait();
    // Counted before `abandon_case`, which does not come back to this body.
    ++ENDED_BY_THE_STOP;
    runner::abandon_case();
}

// Runs as a case of the given run, whose stop it observes, as the runner's entry does.
RecordingSink run_stopping(const RunConfig& config, const std::vector<const CaseDescriptor*>& registry,
                           std::uint64_t workers, runner::RunContext& context,
                           std::map<std::string, std::function<void()>> calls = {},
                           std::chrono::steady_clock::duration settle_within = std::chrono::seconds(60)) {
    runner::install_capture_streams();
    RecordingSink sink;
    sink.calls = std::move(calls);
    runner::LoopSettings settings;
    settings.workers = workers;
    // The context belongs to the caller and must live until the cases have ended. This is how a
    // test can still read the stop's reason and the cases left running after the loop has
    // returned.
    settings.run = &context;
    // Limits how long the loop waits, after a stop, for its running cases to end. The long default
    // lets cooperative cases finish on a slow machine, while a test for a case that does not react
    // passes zero.
    settings.settle_within = settle_within;
    sink.error = runner::run_cases(config, runner::select_run(config, registry), sink, settings);
    return sink;
}

TEST(RunLoop, AStopWhileCasesRunEndsThemAndReportsNoCaseAfterIt) {
    const CaseDescriptor first = make("first", runs_until_stopped<0>);
    const CaseDescriptor second = make("second", runs_until_stopped<1>);
    const CaseDescriptor never_starts = make("never_starts", prints_and_fails);
    const struct {
        std::uint64_t workers;
        Lines expected;
    } rows[] = {
        {1, {"filtered out 0", "run start 3", "start first"}},
        {2, {"filtered out 0", "run start 3", "start first", "start second"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.workers);
        for (Gate& gate : RUNNING) gate.close();
        // The counter is shared by several tests and by the rows here, so it starts again from
        // zero for each run.
        ENDED_BY_THE_STOP = 0;
        runner::RunContext context;
        const runner::RunStop& stop = context.stop;
        // Set from another thread once every case that can start is inside its body.
        std::thread interrupt([&] {
            // Waits for as many bodies as there are workers, one gate each. RUNNING has two gates,
            // so a row may not ask for more than two workers.
            for (std::uint64_t i = 0; i < row.workers; ++i) RUNNING[i].wait();
            context.stop.request(runner::RunStop::Reason::interrupt);
        });
        const RecordingSink sink =
            run_stopping(RunConfig{}, {&first, &second, &never_starts}, row.workers, context);
        // Joined before `context` leaves its scope, because the thread uses the context's stop.
        interrupt.join();
        EXPECT_EQ(sink.error, std::make_error_code(std::errc::interrupted));
        // The cases that were stopped have a start line but no completion: a case ended by the
        // stop has no result to report.
        EXPECT_EQ(sink.lines, row.expected);
        // Every case it ended had ended by the time the loop returned, none left running.
        EXPECT_EQ(ENDED_BY_THE_STOP.load(), static_cast<int>(row.workers));
        EXPECT_FALSE(stop.cases_left_running());
        EXPECT_EQ(stop.reason(), runner::RunStop::Reason::interrupt);
    }
}

TEST(RunLoop, AStopBetweenTwoCasesStartsNoFurtherCase) {
    const CaseDescriptor first = make("first", passes);
    const CaseDescriptor second = make("second", prints_and_fails);
    for (const std::uint64_t workers : {1u, 4u}) {
        runner::RunContext context;
        const Lines expected = workers == 1
                                   ? Lines{"filtered out 0", "run start 2", "start first", "completed first"}
                                   : Lines{"filtered out 0", "run start 2", "start first", "start second"};
        // With several workers both have started by the time the first is reported: the
        // stop then comes before either result and the second, stopped or not, is never told.
        const std::string at = workers == 1 ? "completed first" : "start second";
        // The request is made from within the named event, so the stop falls at a fixed point of
        // the loop and needs no second thread to time it.
        const RecordingSink sink =
            run_stopping(RunConfig{}, {&first, &second}, workers, context,
                         {{at, [&] { context.stop.request(runner::RunStop::Reason::interrupt); }}});
        EXPECT_EQ(sink.error, std::make_error_code(std::errc::interrupted)) << workers;
        EXPECT_EQ(sink.lines, expected) << workers;
    }
}

TEST(RunLoop, AStopBeforeTheFirstCaseStartsNone) {
    const CaseDescriptor first = make("first", prints_and_fails);
    runner::RunContext context;
    // The stop is there before the loop begins. The two opening events are still sent, but the
    // first case is not started, and the run ends with the same `interrupted` error as one stopped
    // halfway.
    context.stop.request(runner::RunStop::Reason::interrupt);
    const RecordingSink sink = run_stopping(RunConfig{}, {&first}, 1, context);
    EXPECT_EQ(sink.error, std::make_error_code(std::errc::interrupted));
    EXPECT_EQ(sink.lines, (Lines{"filtered out 0", "run start 1"}));
}

TEST(RunLoop, FailFastWithSeveralWorkersEndsTheRunningCasesUnreported) {
    const CaseDescriptor runs = make("runs", runs_until_stopped<0>);
    const CaseDescriptor fails = make("fails", fails_a_check);
    const CaseDescriptor never_starts = make("never_starts", prints_and_fails);
    RunConfig config;
    config.fail_fast = true;
    for (Gate& gate : RUNNING) gate.close();
    ENDED_BY_THE_STOP = 0;
    runner::RunContext context;
    const runner::RunStop& stop = context.stop;
    // Two workers take `runs` and `fails`. The failed check stops the run, which wakes `runs`; it
    // is counted but not reported, and the third case has no start line.
    const RecordingSink sink = run_stopping(config, {&runs, &fails, &never_starts}, 2, context);
    // Unlike an interrupt, failing fast leaves the loop without an error. The failure itself is in
    // the recorded result.
    EXPECT_FALSE(sink.error);
    EXPECT_EQ(sink.lines, (Lines{"filtered out 0", "run start 3", "start runs", "start fails", "completed fails"}));
    // The early stop is the run's one stop: the running case was ended by it, and waited for.
    EXPECT_EQ(stop.reason(), runner::RunStop::Reason::early);
    EXPECT_EQ(ENDED_BY_THE_STOP.load(), 1);
    EXPECT_FALSE(stop.cases_left_running());
}

TEST(RunLoop, AnErrorFromTheSinkEndsTheRunningCasesAsAnEarlyStop) {
    const CaseDescriptor runs = make("runs", runs_until_stopped<0>);
    const CaseDescriptor passes_at_once = make("passes", passes);
    for (Gate& gate : RUNNING) gate.close();
    ENDED_BY_THE_STOP = 0;
    runner::RunContext context;
    const runner::RunStop& stop = context.stop;
    RecordingSink sink;
    // The sink answers this event with an io error. It is set by hand on a sink built here,
    // because `run_stopping` offers no way to pass a refusal.
    sink.refuse = "completed passes";
    runner::LoopSettings settings;
    settings.workers = 2;
    settings.run = &context;
    const RunConfig config;
    const std::vector<const CaseDescriptor*> registry = {&runs, &passes_at_once};
    sink.error = runner::run_cases(config, runner::select_run(config, registry), sink, settings);
    EXPECT_EQ(sink.error, std::make_error_code(std::errc::io_error));
    EXPECT_EQ(stop.reason(), runner::RunStop::Reason::early);
    // The refused result belongs to the other case. The one still running must be woken and waited
    // for even though the loop is about to return an error.
    EXPECT_EQ(ENDED_BY_THE_STOP.load(), 1);
    EXPECT_FALSE(stop.cases_left_running());
}

TEST(RunLoop, ACaseThatIgnoresTheStopIsLeftRunningAfterItsChance) {
    const CaseDescriptor blocks = make("blocks", waits_past_its_run);
    // Never freed: the abandoned case may look at its gate, and end as a case of its run,
    // after the test has ended.
    struct Abandoned {
        Gate gate;
        runner::RunContext run;
    };
    // The static pointer to a vector that is not deleted keeps each abandoned gate and context
    // reachable for the rest of the process.
    static auto* const abandoned = new std::vector<std::unique_ptr<Abandoned>>();
    Abandoned& left = *abandoned->emplace_back(std::make_unique<Abandoned>());
    Gate* const gate = &left.gate;
    // Set before the run, since the body loads the pointer as soon as it starts.
    LEFT_RUNNING_GATE = gate;
    runner::RunStop& stop = left.run.stop;
    // The stop arrives with the start event and the loop may wait zero milliseconds for the case
    // to end. The gate is still closed at that point, so the case is certain to be left behind.
    const RecordingSink sink =
        run_stopping(RunConfig{}, {&blocks}, 1, left.run,
                     {{"start blocks", [&] { stop.request(runner::RunStop::Reason::interrupt); }}},
                     std::chrono::milliseconds(0));
    EXPECT_EQ(sink.error, std::make_error_code(std::errc::interrupted));
    EXPECT_TRUE(stop.cases_left_running());
    EXPECT_EQ(stop.cases_left_running_names(), std::vector<std::string>{"blocks"});
    // Opened after the checks, so the case is still running when its name is looked up. From here
    // its thread can finish.
    gate->open();
}

TEST(RunLoop, ACaseThatLeavesAsStoppedWithoutAStopHasFailed) {
    // Leaves the way a stopped case does, though nobody requested a stop. The result must be
    // reported as a failure, or such a case would vanish from the run without a trace.
    const CaseDescriptor leaves = make("leaves", []() -> BodyResult { runner::abandon_case(); });
    const RecordingSink sink = run(RunConfig{}, {&leaves}, 1);
    ASSERT_EQ(sink.done.size(), 1u);
    EXPECT_EQ(sink.done[0].outcome, "failed");
}

TEST(RunLoop, AnErrorFromTheSinkEndsTheRunThere) {
    const CaseDescriptor first = make("first", passes);
    const CaseDescriptor second = make("second", passes);
    // The refused event is itself the last recorded line in each row: the sink notes the event and
    // then returns the error. Nothing may follow it, so after `completed first` is refused the
    // second case does not start.
    const struct {
        std::string refuse;
        Lines expected;
    } rows[] = {
        {"filtered out 0", {"filtered out 0"}},
        {"run start 2", {"filtered out 0", "run start 2"}},
        {"start first", {"filtered out 0", "run start 2", "start first"}},
        {"completed first", {"filtered out 0", "run start 2", "start first", "completed first"}},
    };
    for (const auto& row : rows) {
        const RecordingSink sink = run(RunConfig{}, {&first, &second}, 1, {}, std::chrono::seconds(60), row.refuse);
        EXPECT_EQ(sink.error, std::make_error_code(std::errc::io_error)) << row.refuse;
        EXPECT_EQ(sink.lines, row.expected);
    }
}

TEST(RunLoop, NoCaptureLeavesTheStreamsAlone) {
    const CaseDescriptor sees = make("sees_no_capture", sees_no_capture);
    // With capturing off the body finds no capture and passes, and its line goes to the real
    // standard output. With capturing on it returns a failure text, which is then reported into
    // the capture it found.
    const struct {
        bool no_capture;
        std::string outcome;
        std::string captured;
    } rows[] = {
        {true, "passed", ""},
        {false, "failed",
         "\nthread 'sees_no_capture' (TID) panicked at selftest/run_loop_test.cpp:7:4:\n"
         "a capture is installed\n"},
    };
    for (const auto& row : rows) {
        RunConfig config;
        config.no_capture = row.no_capture;
        const RecordingSink sink = run(config, {&sees}, 1);
        ASSERT_EQ(sink.done.size(), 1u);
        EXPECT_EQ(sink.done[0].outcome, row.outcome) << row.no_capture;
        EXPECT_EQ(without_thread_ids(sink.done[0].captured), row.captured) << row.no_capture;
    }
}

TEST(RunLoop, OnlyTheCasesOwnThreadIsCapturedUnlessAHelperIsStartedCaptured) {
    const CaseDescriptor plain = make("plain", prints_from_a_plain_thread);
    const CaseDescriptor captured = make("captured", prints_from_a_captured_thread);
    const RecordingSink sink = run(RunConfig{}, {&plain, &captured}, 1);
    ASSERT_EQ(sink.done.size(), 2u);
    // A plain std::thread has no capture: its text goes to the process's stdout.
    EXPECT_EQ(sink.done[0].captured, "case before\ncase after\n");
    EXPECT_EQ(sink.done[1].captured, "case before\ncaptured helper\ncase after\n");
}

TEST(RunLoop, TimeOptionsAddElapsedAndTurnAPassOverTheCriticalTimeIntoAFailure) {
    // Just the unit limit varies from row to row. Integration cases have an hour and documentation
    // examples have nothing, so a row picks its limit through the kind of its case: with the unit
    // limit at zero, an integration case still passes.
    const auto limits = [](bool error_on_excess, std::chrono::milliseconds unit_critical) {
        runner::TimeOptions options;
        options.error_on_excess = error_on_excess;
        // Both values of the pair are the same, so the rows do not depend on what happens between
        // them.
        options.unit = {unit_critical, unit_critical};
        options.integration = {1h, 1h};
        options.doc = {0ms, 0ms};
        return std::optional(options);
    };
    const auto of_kind = [](CaseDescriptor descriptor, CaseKind kind) {
        descriptor.kind = kind;
        return descriptor;
    };
    const struct {
        const char* what;
        std::optional<runner::TimeOptions> options;
        CaseDescriptor descriptor;
        std::string outcome;
        // A time is expected when time options are set, even if they just report it. The ignored
        // case has none despite its options, because its body did not run.
        bool timed;
    } rows[] = {
        {"no time options", std::nullopt, of_kind(make("c", passes), CaseKind::unit), "passed", false},
        {"report only", limits(false, 0ms), of_kind(make("c", passes), CaseKind::unit), "passed", true},
        {"over the unit limit", limits(true, 0ms), of_kind(make("c", passes), CaseKind::unit),
         "over_time_limit", true},
        {"over the doc limit", limits(true, 1h), of_kind(make("c", passes), CaseKind::documentation_example),
         "over_time_limit", true},
        {"within the integration limit", limits(true, 0ms),
         of_kind(make("c", passes), CaseKind::integration), "passed", true},
        {"a failure stays a failure", limits(true, 0ms), of_kind(make("c", fails_a_check), CaseKind::unit),
         "failed", true},
        {"an expected failure is a pass first", limits(true, 0ms),
         of_kind(make("c", fails_a_check, {ShouldFail::Mode::must_fail, {}}), CaseKind::unit),
         "over_time_limit", true},
        {"ignored cases are not timed", limits(true, 0ms),
         of_kind(ignored(make("c", passes), std::nullopt), CaseKind::unit), "ignored", false},
    };
    for (const auto& row : rows) {
        RunConfig config;
        config.time_options = row.options;
        const RecordingSink sink = run(config, {&row.descriptor}, 1);
        ASSERT_EQ(sink.done.size(), 1u) << row.what;
        EXPECT_EQ(sink.done[0].outcome, row.outcome) << row.what;
        EXPECT_EQ(sink.done[0].timed, row.timed) << row.what;
    }
}

TEST(RunLoop, ASeedShufflesTheSelectionBeforeAnyCaseStarts) {
    const CaseDescriptor cases[] = {make("alpha", passes), make("bravo", passes), make("charlie", passes),
                                    make("delta", passes), make("echo", passes),  make("foxtrot", passes),
                                    make("golf", passes)};
    std::vector<const CaseDescriptor*> registry;
    for (const CaseDescriptor& c : cases) registry.push_back(&c);
    RunConfig config;
    // The expected order is the exact result of shuffling these seven names with this seed. A
    // change to the random generator or to the shuffle alters it, and with it the order users get
    // for a seed they noted down.
    config.shuffle_seed = 42;
    const Lines expected{"filtered out 0", "run start 7 seed 42", "start foxtrot", "completed foxtrot",
                         "start golf", "completed golf", "start bravo", "completed bravo",
                         "start echo", "completed echo", "start delta", "completed delta",
                         "start charlie", "completed charlie", "start alpha", "completed alpha"};
    EXPECT_EQ(run(config, registry, 1).lines, expected);
    // A second run in the same process has to give the same order, so no shuffle state may be
    // carried from one run to the next.
    EXPECT_EQ(run(config, registry, 1).lines, expected);
}

TEST(RunLoop, TheStackSizeIsReadOnceWhenTheFirstWorkerStarts) {
    const CaseDescriptor first = make("first", passes);
    const CaseDescriptor second = make("second", passes);
    const CaseDescriptor skipped = ignored(make("skipped", prints_and_fails), std::nullopt);
    // The lookup notes each name it is asked for. An ignored case starts no worker and so asks for
    // nothing, and with two workers the size found for the first one is used again for the second.
    const struct {
        const char* what;
        std::vector<const CaseDescriptor*> registry;
        std::uint64_t workers;
        std::vector<std::string> asked;
    } rows[] = {
        {"no worker starts", {&skipped}, 2, {}},
        {"one worker, two cases", {&first, &second}, 1, {"PRIMER_TEST_STACK_SIZE"}},
        {"two workers, two cases", {&first, &second}, 2, {"PRIMER_TEST_STACK_SIZE"}},
    };
    runner::install_capture_streams();
    for (const auto& row : rows) {
        std::vector<std::string> asked;
        runner::LoopSettings settings;
        settings.workers = row.workers;
        settings.settings = [&](std::string_view name) -> std::optional<std::string> {
            asked.emplace_back(name);
            return "1048576";
        };
        RecordingSink sink;
        EXPECT_FALSE(runner::run_cases(RunConfig{}, runner::select_run(RunConfig{}, row.registry), sink, settings));
        EXPECT_EQ(asked, row.asked) << row.what;
        EXPECT_EQ(sink.done.size(), row.registry.size()) << row.what;
    }
}

TEST(WorkerCount, TheOptionThenTheSettingThenTheProcessors) {
    // The processor count may come back as zero when it is unknown, and at least one worker is
    // needed, so the expected value is raised to one.
    const std::uint64_t processors = std::max(1u, platform::logical_processors());
    // The option wins outright: with 3 given, the unusable text `not a number` does no harm. One
    // leading plus sign is accepted in the setting, and the processor count is used when neither
    // source gives a value.
    const struct {
        std::optional<std::uint64_t> option;
        std::optional<std::string> setting;
        std::uint64_t expected;
    } rows[] = {
        {3, "not a number", 3},
        {1, std::nullopt, 1},
        {std::nullopt, "4", 4},
        {std::nullopt, "+4", 4},
        {std::nullopt, "1", 1},
        {std::nullopt, std::nullopt, processors},
    };
    for (const auto& row : rows) {
        RunConfig config;
        config.worker_count = row.option;
        const auto settings = [&](std::string_view name) -> std::optional<std::string> {
            return name == "PRIMER_TEST_THREADS" ? row.setting : std::nullopt;
        };
        EXPECT_EQ(runner::worker_count(config.worker_count, settings).value(), row.expected)
            << row.setting.value_or("-");
    }
}

TEST(WorkerCount, AnUnusableSettingFailsOnTheCallingThread) {
    runner::RunContext run([](std::string_view) { return std::nullopt; }, true);
    // The last value is 2 to the power of 64, one more than 64 bits can hold. `++4` shows that a
    // single sign is the limit, and ` 4` and `4 ` that blanks are not trimmed.
    for (const std::string value : {"0", "", "++4", "-1", " 4", "4 ", "four", "18446744073709551616"}) {
        const auto settings = [&](std::string_view name) -> std::optional<std::string> {
            return name == "PRIMER_TEST_THREADS" ? std::optional(value) : std::nullopt;
        };
        const std::string expected = "PRIMER_TEST_THREADS is `" + value + "`, should be a positive integer.";
        // The report goes to the thread's capture, keeping stderr clean.
        auto capture = std::make_shared<runner::CaptureBuffer>();
        // Stays in place if nothing is thrown, so the comparison below then fails with a readable
        // text.
        std::string message = "no failure";
        {
            // The scope makes this thread part of the run, so that the failure report uses the
            // run's settings and goes to its capture. It ends with the block, before the capture
            // is read.
            runner::CaseContext context{.run = &run, .capture = capture.get()};
            const runner::CaseScope in_run(context);
            try {
                runner::worker_count(std::nullopt, settings).value_or_fail();
            } catch (const runner::CaseFailure& failure) {
                message = failure.message();
            }
        }
        EXPECT_EQ(message, expected);
        // Just the end of the report is compared, as its beginning holds the thread and the place
        // of the failure. The note is marked as spent, so the message is the last thing in it.
        EXPECT_TRUE(capture->take().ends_with(":\n" + expected + "\n")) << value;
    }
}

TEST(FailureReport, OnlyTheFirstReportCarriesTheNoteAndATraceSettingReplacesIt) {
    const std::string note = "note: set the environment variable `PRIMER_TEST_BACKTRACE=1` to show a stack trace\n";
    // Both an unset variable and `0` mean no trace, so the first report carries the note and the
    // second ends after its message. Another value turns on the trace, which then appears in both
    // reports and takes the note's place.
    const struct {
        std::optional<std::string> setting;
        bool note_spent;
        std::string first_tail;  // what the first report carries after its message
        std::string second_tail;
    } rows[] = {
        {std::nullopt, false, note, ""},
        {"0", false, note, ""},
        {std::nullopt, true, "", ""},
        {"1", false, "stack backtrace:\n", "stack backtrace:\n"},
        {"full", false, "stack backtrace:\n", "stack backtrace:\n"},
        {"\xff", false, "stack backtrace:\n", "stack backtrace:\n"},  // any bytes ask for a trace
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.setting.value_or("(unset)"));
        std::vector<std::string> asked;
        runner::RunContext run(
            [&](std::string_view name) {
                asked.emplace_back(name);
                return row.setting;
            },
            row.note_spent);
        auto capture = std::make_shared<runner::CaptureBuffer>();
        runner::CaseContext context{.run = &run, .capture = capture.get()};
        // Held in an optional so that it can be ended by `reset` before the capture is read,
        // without another block around the two reports.
        std::optional<runner::CaseScope> in_run(std::in_place, context);
        const std::string first = runner::write_failure_report("one", "f.cpp", 1, 2);
        const std::string second = runner::write_failure_report("two", "f.cpp", 3, 4);
        in_run.reset();
        // The function returns the same text that it wrote to the capture, so the pieces can be
        // examined one by one below.
        EXPECT_EQ(capture->take(), first + second);
        const std::string first_head = "panicked at f.cpp:1:2:\none\n";
        const std::string second_head = "panicked at f.cpp:3:4:\ntwo\n";
        ASSERT_NE(first.find(first_head), std::string::npos) << first;
        ASSERT_NE(second.find(second_head), std::string::npos) << second;
        // Everything after the message. With the setting unset and the note unspent, this is
        // exactly the note for the first report and empty for the second.
        const std::string first_tail = first.substr(first.find(first_head) + first_head.size());
        const std::string second_tail = second.substr(second.find(second_head) + second_head.size());
        // Compares just the beginning, because the frames after `stack backtrace:` differ between
        // builds. Rows without a trace are compared in full by the two conditions that follow.
        EXPECT_EQ(first_tail.substr(0, row.first_tail.size()), row.first_tail);
        EXPECT_EQ(second_tail.substr(0, row.second_tail.size()), row.second_tail);
        if (row.first_tail.empty() || row.first_tail == note) {
            EXPECT_EQ(first_tail, row.first_tail);
        }
        if (row.second_tail.empty()) {
            EXPECT_EQ(second_tail, "");
        }
        // The setting is read once, at the first report.
        EXPECT_EQ(asked, std::vector<std::string>{"PRIMER_TEST_BACKTRACE"});
    }
}

}  // namespace

namespace {

// Writes 100 MiB through std::cout in 1 MiB pieces, as a chatty case would.
void writes_a_hundred_mebibytes() {
    // A piece holds 1,048,576 bytes, so 100 of them make 104,857,600, the size the test expects in
    // the capture.
    const std::string piece(1024 * 1024, 'z');
    for (int i = 0; i < 100; ++i) std::cout << piece;
}

TEST(RunLoop, AHundredMebibytesOfCapturedOutputArriveWhole) {
    const CaseDescriptor chatty = make("chatty", runner::case_thunk<writes_a_hundred_mebibytes>);
    const RecordingSink sink = run(RunConfig{}, {&chatty}, 1);
    ASSERT_EQ(sink.done.size(), 1u);
    EXPECT_EQ(sink.done[0].outcome, "passed");
    EXPECT_EQ(sink.done[0].captured.size(), 100u * 1024 * 1024);
    // The size alone would not show a piece overwritten by other text, so the content is checked
    // too.
    EXPECT_EQ(sink.done[0].captured.find_first_not_of('z'), std::string::npos);
}

}  // namespace
