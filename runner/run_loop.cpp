#include "runner/run_loop.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/platform.hpp"
#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/failure_report.hpp"
#include "runner/settings.hpp"
#include "runner/text/escape.hpp"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

struct Arrival {
    std::size_t sequence;
    CompletedCase completed;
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
};

bool name_matches(const RunConfig& config, std::string_view name, const std::string& pattern) {
    return config.exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

bool matches_any(const RunConfig& config, std::string_view name,
                 const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return name_matches(config, name, pattern); });
}

// A failure that did not come through a check still gets its report, placed at the case.
void report_foreign_failure(const CaseDescriptor& descriptor, std::string_view message) {
    write_failure_report(message, descriptor.source_file, descriptor.start_line,
                         descriptor.start_col);
}

// The verdict by expected-failure mode; raised holds the failure's message, if any.
CaseOutcome judge(const CaseDescriptor& descriptor, const std::optional<std::string>& raised) {
    using Kind = CaseOutcome::Kind;
    const ShouldFail& should_fail = descriptor.should_fail;
    if (should_fail.mode == ShouldFail::Mode::must_pass) {
        return {raised ? Kind::failed : Kind::passed, {}};
    }
    if (!raised) {
        std::string message = "test did not panic as expected";
        if (!descriptor.source_file.empty()) {
            message += " at ";
            message += descriptor.source_file;
            message += ":" + std::to_string(descriptor.start_line) + ":" +
                       std::to_string(descriptor.start_col);
        }
        return {Kind::failed_with_message, std::move(message)};
    }
    if (should_fail.mode == ShouldFail::Mode::must_fail ||
        raised->find(should_fail.expected) != std::string::npos) {
        return {Kind::passed, {}};
    }
    return {Kind::failed_with_message,
            "panic did not contain expected string\n      panic message: " +
                text::quoted_form(*raised) +
                "\n expected substring: " + text::quoted_form(should_fail.expected)};
}

// The readable name of the type of the exception being handled.
std::string thrown_type_name() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown";
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : type->name();
    std::free(demangled);
    return name;
}

// Runs one case on the calling thread: capture, clock, thunk, outcome.
CompletedCase run_case_here(const CaseJob& job) {
    const CaseDescriptor& descriptor = job.descriptor;
    std::shared_ptr<CaptureBuffer> capture;
    if (!job.no_capture) {
        capture = std::make_shared<CaptureBuffer>();
        set_thread_capture(capture);
    }
    const auto started = Clock::now();
    std::optional<std::string> raised;
    std::string type_name;  // set when the failure's value is not a text
    try {
        if (CaseResult result = descriptor.body()) {
            report_foreign_failure(descriptor, *result);
            raised = std::move(result);
        }
    } catch (const CaseFailure& failure) {
        raised = failure.message();  // its report was written when it was raised
    } catch (const std::exception& error) {
        report_foreign_failure(descriptor, error.what());
        raised = error.what();
    } catch (...) {
        // Anything else thrown is a failure whose value is not a text.
        type_name = thrown_type_name();
        report_foreign_failure(descriptor, "a value of type `" + type_name + "` was thrown");
        raised = std::string();
    }
    const auto elapsed = Clock::now() - started;
    forget_raised_failure();
    set_thread_capture(nullptr);

    CompletedCase completed;
    completed.descriptor = &descriptor;
    if (!type_name.empty() && descriptor.should_fail.mode == ShouldFail::Mode::must_fail_with) {
        completed.outcome = {CaseOutcome::Kind::failed_with_message,
                             "expected panic with string value,\n found non-string value: `" +
                                 type_name + "`\n     expected substring: " +
                                 text::quoted_form(descriptor.should_fail.expected)};
    } else {
        completed.outcome = judge(descriptor, raised);
    }
    if (job.time_options) {
        completed.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
        if (completed.outcome.kind == CaseOutcome::Kind::passed && job.time_options->error_on_excess &&
            elapsed >= job.time_options->for_kind(descriptor.kind).critical) {
            completed.outcome = {CaseOutcome::Kind::over_time_limit, {}};
        }
    }
    if (capture) completed.captured = capture->take();
    return completed;
}

std::size_t process_stack_size() {
    // Read once, when the first worker starts.
    static const std::size_t size = worker_stack_size(process_setting);
    return size;
}

// Whether an early stop has left cases running; they are never waited for.
std::atomic<bool> CASES_LEFT_RUNNING{false};

class Loop {
public:
    Loop(const RunConfig& config, std::vector<CaseDescriptor>& selected, EventSink& sink)
        : config_(config), selected_(selected), sink_(sink),
          queue_(std::make_shared<CompletionQueue>()) {
        StopRequest& request = stop_request();
        std::lock_guard lock(request.mutex);
        request.waiting = queue_.get();
        if (request.requested) queue_->stop();
    }

    // Starts the case at sequence; completes ignored cases at once on this thread.
    std::error_code start(std::size_t sequence) {
        const CaseDescriptor& descriptor = selected_[sequence];
        if (auto error = sink_.case_start(descriptor)) return error;
        if (descriptor.ignored || !config_.run_cases) {
            CompletedCase completed;
            completed.descriptor = &descriptor;
            completed.outcome = {CaseOutcome::Kind::ignored, {}};
            queue_->push({sequence, std::move(completed)});
            return {};
        }
        auto job = std::make_shared<CaseJob>(CaseJob{descriptor, config_.no_capture, config_.time_options});
        auto queue = queue_;
        platform::Thread thread;
        const std::error_code refused = platform::Thread::start(
            thread, std::string(descriptor.name), process_stack_size(), [job, queue, sequence] {
                name_current_thread(std::string(job->descriptor.name), false);
                CompletedCase completed = run_case_here(*job);
                completed.descriptor = nullptr;  // the loop points it at its own copy
                queue->push({sequence, std::move(completed)});
            });
        if (refused == std::errc::resource_unavailable_try_again) {
            // Too many threads for now: run it here, to its end.
            queue_->push({sequence, run_case_here(*job)});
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
        CompletedCase& completed = arrival.completed;
        completed.descriptor = &selected_[arrival.sequence];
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
    const RunConfig& config_;
    std::vector<CaseDescriptor>& selected_;
    EventSink& sink_;
    std::shared_ptr<CompletionQueue> queue_;
    std::map<std::size_t, platform::Thread> threads_;
};

// A 64-bit mixing function (the splitmix64 finaliser): every input bit reaches every
// output bit, the same on every platform.
std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// FNV-1a over the names, each followed by its length, so ["ab","c"] and ["a","bc"] differ.
std::uint64_t names_hash(const std::vector<CaseDescriptor>& cases) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    const auto feed = [&](unsigned char byte) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    };
    for (const CaseDescriptor& descriptor : cases) {
        for (const char c : descriptor.name) feed(static_cast<unsigned char>(c));
        for (int shift = 0; shift < 64; shift += 8) feed(static_cast<unsigned char>(descriptor.name.size() >> shift));
    }
    return hash;
}

}  // namespace

bool cases_left_running() { return CASES_LEFT_RUNNING; }

void request_stop() {
    StopRequest& request = stop_request();
    std::lock_guard lock(request.mutex);
    request.requested = true;
    if (request.waiting != nullptr) request.waiting->stop();
}

std::vector<CaseDescriptor> select_cases(const RunConfig& config, Registry registry) {
    std::vector<CaseDescriptor> selected;
    for (const CaseDescriptor* descriptor : registry) {
        if (!config.filters.empty() && !matches_any(config, descriptor->name, config.filters)) continue;
        if (matches_any(config, descriptor->name, config.skip)) continue;
        if (config.exclude_should_fail && descriptor->should_fail.mode != ShouldFail::Mode::must_pass) {
            continue;
        }
        if (config.ignored_mode == IgnoredMode::only && !descriptor->ignored) continue;
        CaseDescriptor copy = *descriptor;
        if (config.ignored_mode != IgnoredMode::report) copy.ignored = false;
        selected.push_back(copy);
    }
    return selected;
}

void shuffle_cases(std::vector<CaseDescriptor>& cases, std::uint64_t seed) {
    const std::uint64_t names = names_hash(cases);
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        state = mix64(state ^ names);
        const std::size_t j = i + static_cast<std::size_t>(state % (cases.size() - i));
        std::swap(cases[i], cases[j]);
    }
}

std::optional<std::uint64_t> shuffle_seed(const RunConfig& config) {
    if (config.shuffle_seed) return config.shuffle_seed;
    if (!config.shuffle) return std::nullopt;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (nanos < 0) fail("Failed to get system time");
    return static_cast<std::uint64_t>(nanos);
}


std::error_code run_cases(const RunConfig& config, std::uint64_t workers,
                          std::vector<CaseDescriptor>& selected, std::uint64_t registry_size,
                          EventSink& sink, LoopTiming timing) {
    const std::optional<std::uint64_t> seed = shuffle_seed(config);
    if (auto error = sink.filtered_out(registry_size - selected.size())) return error;
    if (auto error = sink.run_start(selected.size(), seed)) return error;
    if (seed) shuffle_cases(selected, *seed);

    const std::error_code interrupted = std::make_error_code(std::errc::interrupted);
    Loop loop(config, selected, sink);
    if (workers <= 1) {
        for (std::size_t sequence = 0; sequence < selected.size(); ++sequence) {
            if (stop_requested()) return interrupted;
            if (auto error = loop.start(sequence)) return error;
            std::optional<Arrival> arrival = loop.wait(std::nullopt);
            if (!arrival) return interrupted;
            bool stop = false;
            if (auto error = loop.finish(std::move(*arrival), stop)) return error;
            if (stop) return {};
        }
        return {};
    }

    std::deque<std::pair<std::size_t, Clock::time_point>> deadlines;
    std::vector<bool> running(selected.size(), false);
    std::size_t running_count = 0;
    std::size_t next = 0;
    while (next < selected.size() || running_count > 0) {
        while (running_count < workers && next < selected.size()) {
            if (stop_requested()) return interrupted;
            const std::size_t sequence = next++;
            deadlines.emplace_back(sequence, Clock::now() + timing.slow_after);
            running[sequence] = true;
            ++running_count;
            if (auto error = loop.start(sequence)) return error;
            // A case completed at once never ran, so it can never be slow.
            if (selected[sequence].ignored || !config.run_cases) running[sequence] = false;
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
                    if (auto error = sink.slow_case(selected[sequence])) return error;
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
