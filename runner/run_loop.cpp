#include "runner/run_loop.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/thread.hpp"
#include "runner/check.hpp"
#include "runner/run_case.hpp"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

// A finished case as the worker hands it over: where it stands in the run, and what it left.
struct Arrival {
    std::size_t sequence;
    CaseRun run;
};

// Many workers write, the main thread alone reads; it sleeps until a result arrives, the
// bound passes or the run's stop wakes it, and never polls.
class CompletionQueue {
public:
    // Called by the stop, on whichever thread set it.
    void wake() {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        ready_.notify_one();
    }

    void push(Arrival arrival) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(arrival));
        }
        ready_.notify_one();
    }

    // The next arrival; none at the bound, or, while the stop wakes the wait, once it is set.
    std::optional<Arrival> pop(std::optional<Clock::time_point> until, bool stop_wakes) {
        std::unique_lock lock(mutex_);
        const auto arrived = [&] { return (stop_wakes && woken_) || !items_.empty(); };
        if (until) {
            if (!ready_.wait_until(lock, *until, arrived)) return std::nullopt;
        } else {
            ready_.wait(lock, arrived);
        }
        if (items_.empty()) return std::nullopt;
        Arrival arrival = std::move(items_.front());
        items_.pop_front();
        return arrival;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Arrival> items_;
    bool woken_ = false;
};

// The stop's hold on the queue: wakes the main thread when the stop is set.
struct WakeQueue {
    std::shared_ptr<CompletionQueue> queue;
    void operator()() const noexcept { queue->wake(); }
};

// What a worker needs, copied, so a worker left behind after a stop owns it all but the run,
// which outlives it.
struct CaseJob {
    RunContext* run_context;
    CaseDescriptor descriptor;
    bool no_capture = false;
    std::optional<TimeOptions> time_options;
    EvidenceSettings evidence;

    CaseRun run() const { return run_case(*run_context, descriptor, no_capture, time_options, &evidence); }
};

class Loop {
public:
    Loop(const RunConfig& config, const Selection& selection, EventSink& sink, const LoopSettings& settings)
        : config_(config), cases_(selection.cases), sink_(sink), settings_(settings),
          own_run_(settings.run != nullptr ? nullptr : std::make_unique<RunContext>()),
          run_(settings.run != nullptr ? *settings.run : *own_run_), stop_(run_.stop),
          queue_(std::make_shared<CompletionQueue>()), on_stop_(stop_.token(), WakeQueue{queue_}) {}

    // Settles what a stop left running before the loop goes; a runner failure raised on
    // the way stops the run here.
    ~Loop() {
        join_finished();
        if (threads_.empty()) return;
        stop_.request(RunStop::Reason::early);
        const auto until = Clock::now() + settings_.settle_within;
        while (!threads_.empty()) {
            std::optional<Arrival> arrival = queue_->pop(until, false);
            if (!arrival) break;
            join(arrival->sequence);  // never reported: the run has stopped
        }
        if (threads_.empty()) return;
        std::vector<std::string> names;
        for (auto& [sequence, thread] : threads_) {
            thread.detach();
            names.emplace_back(cases_[sequence].name);
        }
        stop_.note_cases_left_running(std::move(names));
        // Leaked on purpose: the cases left running may still fail, and report through it.
        (void)own_run_.release();
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    bool stopped() const { return stop_.requested(); }

    // Stops the run early: its cases are ended as an interrupt would end them.
    std::error_code stop_early(std::error_code error) {
        stop_.request(RunStop::Reason::early);
        return error;
    }

    // Starts the case at sequence; completes ignored cases at once on this thread.
    std::error_code start(std::size_t sequence) {
        const CaseDescriptor& descriptor = cases_[sequence];
        if (auto error = sink_.case_start(descriptor)) return error;
        if (completes_at_once(config_, descriptor)) {
            queue_->push({sequence, CaseRun{{CaseOutcome::Kind::ignored, {}}, std::nullopt, {}}});
            return {};
        }
        auto job = std::make_shared<CaseJob>(
            CaseJob{&run_, descriptor, config_.no_capture, config_.time_options, settings_.evidence});
        auto queue = queue_;
        const std::string name(descriptor.name);
        // Counted before it can make anything, so a stop never takes the run for settled
        // while this case still may.
        stop_.case_began(name);
        platform::Thread thread;
        const std::error_code refused =
            platform::Thread::start(thread, name, stack_size(), [job, queue, sequence, name] {
                // Its failures name the thread after its case.
                CaseContext worker{.run = job->run_context, .thread_name = name};
                const CaseScope scope(worker);
                queue->push({sequence, job->run()});
                job->run_context->stop.case_ended(name);
            });
        if (refused == std::errc::resource_unavailable_try_again) {
            // Too many threads for now: run it here, to its end.
            queue_->push({sequence, job->run()});
            stop_.case_ended(name);
        } else if (refused) {
            stop_.case_ended(name);
            fail("failed to spawn thread to run test: " + refused.message());
        } else {
            threads_.emplace(sequence, std::move(thread));
        }
        return {};
    }

    std::optional<Arrival> wait(std::optional<Clock::time_point> until) { return queue_->pop(until, true); }

    // Hands the arrived case to the report. Its thread is joined at the next arrival or at
    // the end, by when it has long gone: joining it now would wake this thread a second time
    // for the one result, as the thread takes its leave.
    std::error_code finish(Arrival arrival, bool& stop) {
        join_finished();
        finished_.push_back(arrival.sequence);
        CompletedCase completed{&cases_[arrival.sequence], std::move(arrival.run.outcome),
                                arrival.run.elapsed, std::move(arrival.run.captured)};
        stop = config_.fail_fast && completed.outcome.counts_as_failed();
        return sink_.case_completed(std::move(completed));
    }

    // An arrival after the stop: joined, never reported.
    void drop(std::size_t sequence) { join(sequence); }

    // Joins the threads of the cases already reported.
    void join_finished() {
        for (const std::size_t sequence : finished_) join(sequence);
        finished_.clear();
    }

private:
    void join(std::size_t sequence) {
        if (auto found = threads_.find(sequence); found != threads_.end()) {
            found->second.join();
            threads_.erase(found);
        }
    }

    // Read once, when the run's first worker starts.
    std::size_t stack_size() {
        if (!stack_size_) stack_size_ = worker_stack_size(settings_.settings);
        return *stack_size_;
    }

    const RunConfig& config_;
    const std::vector<CaseDescriptor>& cases_;
    EventSink& sink_;
    const LoopSettings& settings_;
    std::unique_ptr<RunContext> own_run_;
    RunContext& run_;
    RunStop& stop_;
    std::optional<std::size_t> stack_size_;
    std::shared_ptr<CompletionQueue> queue_;
    std::map<std::size_t, platform::Thread> threads_;
    std::vector<std::size_t> finished_;  // reported, their threads not yet joined
    // Last: gone before anything it wakes.
    std::stop_callback<WakeQueue> on_stop_;
};

}  // namespace

std::error_code run_cases(const RunConfig& config, const Selection& selection, EventSink& sink,
                          const LoopSettings& settings) {
    const std::vector<CaseDescriptor>& cases = selection.cases;
    if (auto error = sink.filtered_out(selection.filtered_out)) return error;
    if (auto error = sink.run_start(cases.size(), selection.seed)) return error;

    const std::error_code interrupted = std::make_error_code(std::errc::interrupted);
    // Only with several workers is a case that runs long worth a notice.
    const bool watch_slow = settings.workers > 1;
    Loop loop(config, selection, sink, settings);
    std::deque<std::pair<std::size_t, Clock::time_point>> deadlines;
    std::vector<bool> running(cases.size(), false);
    std::size_t running_count = 0;
    std::size_t next = 0;
    while (next < cases.size() || running_count > 0) {
        while (running_count < settings.workers && next < cases.size()) {
            if (loop.stopped()) return interrupted;
            const std::size_t sequence = next++;
            ++running_count;
            // A case completed at once never runs, so it can never be slow.
            if (watch_slow && !completes_at_once(config, cases[sequence])) {
                deadlines.emplace_back(sequence, Clock::now() + settings.slow_after);
                running[sequence] = true;
            }
            if (auto error = loop.start(sequence)) return loop.stop_early(error);
        }
        std::optional<Arrival> arrival;
        while (!arrival) {
            const auto until = deadlines.empty() ? std::nullopt
                                                 : std::optional(deadlines.front().second);
            arrival = loop.wait(until);
            // Set before any case saw it, so no case it ended is reported.
            if (loop.stopped()) {
                if (arrival) loop.drop(arrival->sequence);
                return interrupted;
            }
            // A case whose result is here has finished, however late it is noticed.
            if (arrival) running[arrival->sequence] = false;
            const auto now = Clock::now();
            while (!deadlines.empty() && deadlines.front().second <= now) {
                const std::size_t sequence = deadlines.front().first;
                deadlines.pop_front();
                if (running[sequence]) {
                    if (auto error = sink.slow_case(cases[sequence])) return loop.stop_early(error);
                }
            }
        }
        --running_count;
        bool stop = false;
        if (auto error = loop.finish(std::move(*arrival), stop)) return loop.stop_early(error);
        if (stop) return loop.stop_early({});
    }
    return {};
}

}  // namespace runner
