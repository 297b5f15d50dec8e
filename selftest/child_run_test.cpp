// The child-run rules, driven through the one loop with a scripted child and a clock of the
// test's own: every rule is seen without a real process and without waiting for time to pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/children.hpp"
#include "platform/deadline.hpp"
#include "platform/process.hpp"

namespace {

using namespace std::chrono_literals;
using platform::ChildOutput;
using platform::ExitStatus;
using platform::detail::ChildState;
using platform::detail::RunningChild;

// What one wait of the scripted child does.
struct Step {
    std::chrono::milliseconds takes{0};  // how far the clock moves meanwhile
    bool ended = false;                  // the child itself ends
    bool outputs_closed = false;         // its outputs reach their end
    std::optional<ChildOutput> over;     // an output goes past the cap
    bool stop = false;                   // the stop is asked for meanwhile
    std::error_code error;               // the wait fails

    // This and the methods below each return a changed copy, so a step reads as a chain:
    // Step{}.after(10ms).child_ends() moves the clock by 10 ms and ends the child, while its
    // outputs stay open.
    Step after(std::chrono::milliseconds time) const {
        return with([&](Step& s) { s.takes = time; });
    }
    Step child_ends() const {
        return with([](Step& s) { s.ended = true; });
    }
    Step outputs_end() const {
        return with([](Step& s) { s.outputs_closed = true; });
    }
    Step past_cap(ChildOutput output) const {
        return with([&](Step& s) { s.over = output; });
    }
    Step stops() const {
        return with([](Step& s) { s.stop = true; });
    }
    Step fails(std::error_code failure) const {
        return with([&](Step& s) { s.error = failure; });
    }

private:
    // Works on a copy, so a step already placed in a script is never altered by a chain that
    // starts from it.
    template <class Change>
    Step with(Change change) const {
        Step copy = *this;
        change(copy);
        return copy;
    }
};

// start() writes this id into the entry it is handed, and listed() looks for it in the registry.
constexpr std::uint64_t CHILD_ID = 4242;
// The two statuses differ in both fields, so a row can tell a child that ended by itself from one
// the loop had to end.
const ExitStatus OWN_STATUS{3, 0};  // the status of a child that ended by itself
const ExitStatus KILLED{0, 9};      // the status of a child that end() ended

// Plays its script and writes each call it gets as a line, so the order of the loop's
// steps is checked by comparing two lists.
class ScriptedChild final : public platform::detail::ChildProcess {
public:
    // The registry and the stop source are held by reference and must outlive the child; the test
    // declares both before it.
    ScriptedChild(std::vector<Step> script, const platform::detail::ChildRegistry& list,
                  std::stop_source& stop, std::error_code start_error)
        : script_(std::move(script)),
          list_(list),
          stop_(stop),
          start_error_(start_error) {}

    // Only wait() moves this clock, by what the step says, so a row takes no real time even where
    // its script spans 200 hours.
    platform::Deadline::Clock::time_point now() const { return now_; }
    const std::vector<std::string>& calls() const { return calls_; }

    // The id is filled in even when the start is set to fail, so the check for an empty registry
    // covers the failing start too.
    std::error_code start(const platform::ChildSpec&, RunningChild& listed) override {
        calls_.push_back("start");
        listed.id = CHILD_ID;
        return start_error_;
    }

    // Plays one step per call: records the time allowed, moves the clock, asks for the stop if the
    // step says so, then either fails or reports the child's state. Because the clock and the stop
    // come first, a step can combine them with any outcome, such as a stop that arrives exactly at
    // the timeout.
    std::error_code wait(const platform::Deadline& deadline, ChildState& state) override {
        // What the loop hands the system's wait, and whether the child is listed meanwhile.
        std::string call = "wait " + std::to_string(deadline.wait_milliseconds(-1LL, LLONG_MAX));
        // Expected lists hold no "unlisted", so a child missing from the registry during a wait
        // fails the row by its call list.
        if (!listed()) call += " unlisted";
        calls_.push_back(call);
        // A loop that waits once too often fails the row rather than hanging it.
        if (next_ == script_.size()) return std::make_error_code(std::errc::state_not_recoverable);
        const Step& step = script_[next_++];
        now_ += step.takes;
        if (step.stop) stop_.request_stop();
        if (step.error) return step.error;
        // Once ended, the child stays ended in later waits, though their steps do not repeat it;
        // the timeout row with a leftover relies on this, as its second step only moves the clock.
        ended_ = ended_ || step.ended;
        state.ended = ended_;
        state.outputs_closed = state.outputs_closed || step.outputs_closed;
        // Unlike the two flags above, this is overwritten by each wait, so it speaks for the
        // current step alone.
        state.over_limit = step.over;
        return {};
    }

    bool ended() override { return ended_; }

    std::error_code end() override {
        calls_.push_back("end");
        // A child that had already ended keeps its own status: ending it then only stands for
        // dealing with what still holds its outputs.
        if (!ended_) killed_ = true;
        ended_ = true;
        return {};
    }

    void end_leftovers() override {
        calls_.push_back(std::string("end_leftovers") + (listed() ? "" : " unlisted"));
    }

    std::error_code take_status(ExitStatus& status, bool& taken) override {
        calls_.push_back("take_status");
        // While the child still runs, nothing is taken and the caller's status is left as it was.
        taken = ended_;
        if (taken) status = killed_ ? KILLED : OWN_STATUS;
        return {};
    }

    void keep_leftover_output() override {
        calls_.push_back("keep_leftover_output");
        // The mark shows up in both outputs only if this call comes before take_outputs, so
        // "out+late" proves the order as well as the call.
        late_ = "+late";
    }

    void take_outputs(platform::ChildResult& result) override {
        calls_.push_back("take_outputs");
        result.stdout_bytes = "out" + late_;
        result.stderr_bytes = "err" + late_;
    }

private:
    // Asks the registry itself rather than a flag of the child, so the answer reflects what the
    // loop has really put in and taken out.
    bool listed() const {
        return list_.while_held([](const std::vector<RunningChild>& running) {
            return std::any_of(running.begin(), running.end(),
                               [](const RunningChild& child) { return child.id == CHILD_ID; });
        });
    }

    std::vector<Step> script_;
    std::size_t next_ = 0;
    const platform::detail::ChildRegistry& list_;
    std::stop_source& stop_;
    std::error_code start_error_;
    // Starts at the clock's epoch; only differences count, since the deadline is measured on this
    // same clock.
    platform::Deadline::Clock::time_point now_{};
    bool ended_ = false;
    bool killed_ = false;
    std::string late_;
    std::vector<std::string> calls_;
};

// What a row must lead to. When an error is expected, only the error and the calls are compared,
// so the other fields of such rows stay at empty values.
struct Expected {
    std::error_code error;
    std::vector<std::string> calls;
    ExitStatus status;
    bool timed_out = false;
    bool output_held = false;
    std::optional<ChildOutput> over_limit;
    std::string stdout_bytes;
};

// One rule with its request, script and outcome. An empty timeout means no deadline, and the
// script needs one step for each wait the loop should make.
struct Row {
    const char* rule;
    std::optional<std::chrono::milliseconds> timeout;
    bool end_leftovers = false;
    bool stop_before_start = false;
    std::error_code start_error;
    std::vector<Step> script;
    Expected expected;
};

// The plain ending, where the child and its outputs finish in the same wait, so the loop has
// nothing more to wait for.
Step ends(std::chrono::milliseconds takes) { return Step{}.after(takes).child_ends().outputs_end(); }

const std::error_code INTERRUPTED = std::make_error_code(std::errc::interrupted);
const std::error_code IO_ERROR = std::make_error_code(std::errc::io_error);

TEST(ChildRunLoop, EachRuleAsAScriptedChildMeetsIt) {
    // After a timeout the child is ended first, then its leftovers, and output that came late is
    // kept before the outputs are taken.
    const std::vector<std::string> timed_out_calls = {
        "start", "wait 1000", "end", "end_leftovers", "take_status", "keep_leftover_output", "take_outputs"};
    // The number after "wait" is the milliseconds left, or -1 without a timeout. With 1000 ms,
    // steps of 300 and 699 give waits of 1000, 700 and 1. A stop wins over a timeout reached in
    // the same wait: the row expects the interrupted error and no outputs taken. Past the cap, the
    // outputs are taken but late output is not kept.
    const Row rows[] = {
        {"exits in time",
         1000ms,
         false,
         false,
         {},
         {ends(999ms)},
         {{}, {"start", "wait 1000", "take_status", "take_outputs"}, OWN_STATUS, false, false, {}, "out"}},
        {"waits as long as it takes without a timeout",
         std::nullopt,
         false,
         false,
         {},
         {Step{}.after(100h), ends(100h)},
         {{},
          {"start", "wait -1", "wait -1", "take_status", "take_outputs"},
          OWN_STATUS,
          false,
          false,
          {},
          "out"}},
        {"each wait gets what is left of the deadline",
         1000ms,
         false,
         false,
         {},
         {Step{}.after(300ms), Step{}.after(699ms).outputs_end(), ends(0ms)},
         {{},
          {"start", "wait 1000", "wait 700", "wait 1", "take_status", "take_outputs"},
          OWN_STATUS,
          false,
          false,
          {},
          "out"}},
        {"timeout with the tool still running",
         1000ms,
         false,
         false,
         {},
         {Step{}.after(1000ms)},
         {{}, timed_out_calls, KILLED, true, false, {}, "out+late"}},
        {"timeout where only a leftover holds the output",
         1000ms,
         false,
         false,
         {},
         {Step{}.after(10ms).child_ends(), Step{}.after(990ms)},
         {{},
          {"start", "wait 1000", "wait 990", "end", "end_leftovers", "take_status", "keep_leftover_output",
           "take_outputs"},
          OWN_STATUS,
          true,
          true,
          {},
          "out+late"}},
        {"output past the cap on stdout",
         1000ms,
         false,
         false,
         {},
         {Step{}.past_cap(ChildOutput::standard_output)},
         {{},
          {"start", "wait 1000", "end", "end_leftovers", "take_status", "take_outputs"},
          KILLED,
          false,
          false,
          ChildOutput::standard_output,
          "out"}},
        {"output past the cap on stderr, after the child ended",
         std::nullopt,
         false,
         false,
         {},
         {Step{}.child_ends().past_cap(ChildOutput::standard_error)},
         {{},
          {"start", "wait -1", "end", "end_leftovers", "take_status", "take_outputs"},
          OWN_STATUS,
          false,
          false,
          ChildOutput::standard_error,
          "out"}},
        {"stop before start", 1000ms, false, true, {}, {}, {INTERRUPTED, {}, {}, false, false, {}, ""}},
        {"stop during the run",
         1000ms,
         false,
         false,
         {},
         {Step{}.after(10ms).stops()},
         {INTERRUPTED,
          {"start", "wait 1000", "end", "end_leftovers", "take_status"},
          {},
          false,
          false,
          {},
          ""}},
        {"stop just after the child ended",
         1000ms,
         false,
         false,
         {},
         {Step{}.after(10ms).child_ends().outputs_end().stops()},
         {INTERRUPTED, {"start", "wait 1000", "take_status"}, {}, false, false, {}, ""}},
        {"stop at the timeout",
         1000ms,
         false,
         false,
         {},
         {Step{}.after(1000ms).stops()},
         {INTERRUPTED,
          {"start", "wait 1000", "end", "end_leftovers", "take_status"},
          {},
          false,
          false,
          {},
          ""}},
        {"leftovers ended when end_leftovers, while the child is listed",
         std::nullopt,
         true,
         false,
         {},
         {ends(0ms)},
         {{},
          {"start", "wait -1", "end_leftovers", "take_status", "take_outputs"},
          OWN_STATUS,
          false,
          false,
          {},
          "out"}},
        {"a wait failure ends the child",
         1000ms,
         false,
         false,
         {},
         {Step{}.after(10ms).fails(IO_ERROR)},
         {IO_ERROR, {"start", "wait 1000", "end", "take_status"}, {}, false, false, {}, ""}},
        {"a start failure",
         1000ms,
         false,
         false,
         IO_ERROR,
         {},
         {IO_ERROR, {"start"}, {}, false, false, {}, ""}},
    };
    // Each row gets its own registry, stop source and child, so no stop or listed entry carries
    // over to the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        platform::detail::ChildRegistry list;
        std::stop_source stop;
        // Asked for before the loop is entered, so that row expects no calls at all, not even
        // "start".
        if (row.stop_before_start) stop.request_stop();
        ScriptedChild child(row.script, list, stop, row.start_error);
        platform::ChildSpec request;
        request.timeout = row.timeout;
        request.end_leftovers = row.end_leftovers;
        // The token comes from the source that the scripted child triggers, which is how a stop in
        // the middle of a wait reaches the loop.
        request.stop = stop.get_token();
        platform::ChildResult result;
        result.stderr_bytes = "left from before";
        // The loop reads time through the child's clock, so the deadline it sets and the time its
        // waits use up agree to the millisecond.
        const std::error_code error = platform::detail::run_child_through(
            child, list, request, [&] { return child.now(); }, result);
        const Expected& expected = row.expected;
        EXPECT_EQ(error, expected.error) << error.message();
        // Compares the whole list, so a step that is missing, extra or out of order fails the row,
        // as does a wait given the wrong time.
        EXPECT_EQ(child.calls(), expected.calls);
        // Checked before the errors are filtered out, because the entry must be gone after a
        // failed or stopped run as well.
        EXPECT_TRUE(list.while_held([](const std::vector<RunningChild>& running) { return running.empty(); }))
            << "the child is still listed";
        // With an error there is no result to hold to, so the remaining checks apply to completed
        // runs only.
        if (error) continue;
        EXPECT_EQ(result.status.code, expected.status.code);
        EXPECT_EQ(result.status.signal, expected.status.signal);
        EXPECT_EQ(result.timed_out, expected.timed_out);
        // Set apart from timed_out: both are true when the child had ended and only its output
        // stayed open, but a child still running at the timeout gives timed_out alone.
        EXPECT_EQ(result.output_held, expected.output_held);
        EXPECT_EQ(result.over_limit, expected.over_limit);
        EXPECT_EQ(result.stdout_bytes, expected.stdout_bytes);
    }
}

}  // namespace
