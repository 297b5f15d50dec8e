#include "runner/run_loop.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/platform.hpp"
#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/text/escape.hpp"

namespace runner {
namespace {

constexpr std::size_t DEFAULT_STACK_SIZE = 2 * 1024 * 1024;

// Many workers write, the main thread alone reads; it sleeps until a result arrives.
class CompletionQueue {
public:
    void push(CompletedCase completed) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(completed));
        }
        ready_.notify_one();
    }

    CompletedCase pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty(); });
        CompletedCase completed = std::move(items_.front());
        items_.pop_front();
        return completed;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<CompletedCase> items_;
};

bool name_matches(const RunConfig& config, std::string_view name, const std::string& pattern) {
    return config.exact ? name == pattern : name.find(pattern) != std::string_view::npos;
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

}  // namespace

std::vector<const CaseDescriptor*> select_cases(const RunConfig& config, Registry registry) {
    std::vector<const CaseDescriptor*> selected;
    for (const CaseDescriptor* descriptor : registry) {
        bool keep = config.filters.empty();
        for (const std::string& filter : config.filters) {
            keep = keep || name_matches(config, descriptor->name, filter);
        }
        if (keep) selected.push_back(descriptor);
    }
    return selected;
}

CompletedCase run_case_here(const CaseDescriptor& descriptor, const RunConfig& config) {
    std::shared_ptr<CaptureBuffer> capture;
    if (!config.no_capture) {
        capture = std::make_shared<CaptureBuffer>();
        set_thread_capture(capture);
    }
    std::optional<std::string> raised;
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
    }
    set_thread_capture(nullptr);

    CompletedCase completed;
    completed.descriptor = &descriptor;
    completed.outcome = judge(descriptor, raised);
    if (capture) completed.captured = capture->take();
    return completed;
}

std::error_code run_cases(const RunConfig& config, Registry registry, EventSink& sink) {
    const std::vector<const CaseDescriptor*> selected = select_cases(config, registry);
    if (auto error = sink.filtered_out(registry.size() - selected.size())) return error;
    if (auto error = sink.run_start(selected.size(), std::nullopt)) return error;

    CompletionQueue queue;
    for (const CaseDescriptor* descriptor : selected) {
        if (auto error = sink.case_start(*descriptor)) return error;
        platform::Thread worker;
        const std::error_code refused = platform::Thread::start(
            worker, std::string(descriptor->name), DEFAULT_STACK_SIZE, [&, descriptor] {
                name_current_thread(std::string(descriptor->name), false);
                queue.push(run_case_here(*descriptor, config));
            });
        if (refused == std::errc::resource_unavailable_try_again) {
            queue.push(run_case_here(*descriptor, config));
        } else if (refused) {
            fail("failed to spawn thread to run test: " + refused.message());
        }
        CompletedCase completed = queue.pop();
        if (worker.joinable()) worker.join();
        if (auto error = sink.case_completed(std::move(completed))) return error;
    }
    return {};
}

}  // namespace runner
