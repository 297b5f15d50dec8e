#include "runner/run_loop.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/platform.hpp"
#include "runner/check.hpp"
#include "runner/failure_report.hpp"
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
// bound passes or the run is stopped, and never polls.
class CompletionQueue {
public:
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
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

    std::optional<Arrival> pop(std::optional<Clock::time_point> until) {
        std::unique_lock lock(mutex_);
        const auto arrived = [&] { return stopped_ || !items_.empty(); };
        if (until) {
            if (!ready_.wait_until(lock, *until, arrived)) return std::nullopt;
        } else {
            ready_.wait(lock, arrived);
        }
        if (stopped_) return std::nullopt;
        Arrival arrival = std::move(items_.front());
        items_.pop_front();
        return arrival;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Arrival> items_;
    bool stopped_ = false;
};

// The run's stop request, and the queue that must wake for it.
struct StopRequest {
    std::mutex mutex;
    bool requested = false;
    CompletionQueue* waiting = nullptr;
};

StopRequest& stop_request() {
    // Never destroyed: a request may come from another thread while the process ends.
    static StopRequest* const request = new StopRequest;
    return *request;
}

bool stop_requested() {
    StopRequest& request = stop_request();
    std::lock_guard lock(request.mutex);
    return request.requested;
}

// What a worker needs, copied, so a worker left behind by a fail-fast stop owns it all.
struct CaseJob {
    CaseDescriptor descriptor;
    bool no_capture = false;
    std::optional<TimeOptions> time_options;
    EvidenceSettings evidence;
};

// Whether an early stop has left cases running; they are never waited for.
std::atomic<bool> CASES_LEFT_RUNNING{false};

class Loop {
public:
    Loop(const RunConfig& config, const Selection& selection, EventSink& sink, const LoopSettings& settings)
        : config_(config), cases_(selection.cases), sink_(sink), settings_(settings),
          queue_(std::make_shared<CompletionQueue>()) {
        StopRequest& request = stop_request();
        std::lock_guard lock(request.mutex);
        request.waiting = queue_.get();
        if (request.requested) queue_->stop();
    }

    // Starts the case at sequence; completes ignored cases at once on this thread.
    std::error_code start(std::size_t sequence) {
        const CaseDescriptor& descriptor = cases_[sequence];
        if (auto error = sink_.case_start(descriptor)) return error;
        if (completes_at_once(config_, descriptor)) {
            queue_->push({sequence, CaseRun{{CaseOutcome::Kind::ignored, {}}, std::nullopt, {}}});
            return {};
        }
        auto job = std::make_shared<CaseJob>(CaseJob{descriptor, config_.no_capture, config_.time_options, settings_.evidence});
        auto queue = queue_;
        platform::Thread thread;
        const std::error_code refused = platform::Thread::start(
            thread, std::string(descriptor.name), stack_size(), [job, queue, sequence] {
                name_current_thread(std::string(job->descriptor.name), false);
                queue->push({sequence, run_case(job->descriptor, job->no_capture, job->time_options, &job->evidence)});
            });
        if (refused == std::errc::resource_unavailable_try_again) {
            // Too many threads for now: run it here, to its end.
            queue_->push({sequence, run_case(job->descriptor, job->no_capture, job->time_options, &job->evidence)});
        } else if (refused) {
            fail("failed to spawn thread to run test: " + refused.message());
        } else {
            threads_.emplace(sequence, std::move(thread));
        }
        return {};
    }

    std::optional<Arrival> wait(std::optional<Clock::time_point> until) { return queue_->pop(until); }

    // Joins the arrived case's thread and hands the case to the report.
    std::error_code finish(Arrival arrival, bool& stop) {
        if (auto found = threads_.find(arrival.sequence); found != threads_.end()) {
            found->second.join();
            threads_.erase(found);
        }
        CompletedCase completed{&cases_[arrival.sequence], std::move(arrival.run.outcome),
                                arrival.run.elapsed, std::move(arrival.run.captured)};
        stop = config_.fail_fast && completed.outcome.counts_as_failed();
        return sink_.case_completed(std::move(completed));
    }

    // Cases still running when the loop stops early are left to themselves.
    ~Loop() {
        {
            StopRequest& request = stop_request();
            std::lock_guard lock(request.mutex);
            if (request.waiting == queue_.get()) request.waiting = nullptr;
        }
        for (auto& [sequence, thread] : threads_) thread.detach();
        if (!threads_.empty()) CASES_LEFT_RUNNING = true;
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

private:
    // Read once, when the run's first worker starts.
    std::size_t stack_size() {
        if (!stack_size_) stack_size_ = worker_stack_size(settings_.settings);
        return *stack_size_;
    }

    const RunConfig& config_;
    const std::vector<CaseDescriptor>& cases_;
    EventSink& sink_;
    const LoopSettings& settings_;
    std::optional<std::size_t> stack_size_;
    std::shared_ptr<CompletionQueue> queue_;
    std::map<std::size_t, platform::Thread> threads_;
};

}  // namespace

bool cases_left_running() { return CASES_LEFT_RUNNING; }

void request_stop() {
    StopRequest& request = stop_request();
    std::lock_guard lock(request.mutex);
    request.requested = true;
    if (request.waiting != nullptr) request.waiting->stop();
}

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
            if (stop_requested()) return interrupted;
            const std::size_t sequence = next++;
            ++running_count;
            // A case completed at once never runs, so it can never be slow.
            if (watch_slow && !completes_at_once(config, cases[sequence])) {
                deadlines.emplace_back(sequence, Clock::now() + settings.slow_after);
                running[sequence] = true;
            }
            if (auto error = loop.start(sequence)) return error;
        }
        std::optional<Arrival> arrival;
        while (!arrival) {
            const auto until = deadlines.empty() ? std::nullopt
                                                 : std::optional(deadlines.front().second);
            arrival = loop.wait(until);
            if (stop_requested()) return interrupted;
            // A case whose result is here has finished, however late it is noticed.
            if (arrival) running[arrival->sequence] = false;
            const auto now = Clock::now();
            while (!deadlines.empty() && deadlines.front().second <= now) {
                const std::size_t sequence = deadlines.front().first;
                deadlines.pop_front();
                if (running[sequence]) {
                    if (auto error = sink.slow_case(cases[sequence])) return error;
                }
            }
        }
        --running_count;
        bool stop = false;
        if (auto error = loop.finish(std::move(*arrival), stop)) return error;
        if (stop) return {};
    }
    return {};
}

}  // namespace runner
