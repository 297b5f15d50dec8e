#include "runner/run_case.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>
#include <utility>

#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/evidence.hpp"
#include "runner/failure_report.hpp"
#include "runner/stop.hpp"
#include "runner/text/escape.hpp"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

// A failure that did not come through a check still gets its report, placed at the case.
std::string report_foreign_failure(const CaseDescriptor& descriptor, std::string_view message) {
    return write_failure_report(message, descriptor.source_file, descriptor.start_line,
                         descriptor.start_col);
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

}  // namespace

bool completes_at_once(const RunConfig& config, const CaseDescriptor& descriptor) {
    return descriptor.ignored || !config.run_cases;
}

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

CaseRun run_case(RunContext& run, const CaseDescriptor& descriptor, bool no_capture,
                 const std::optional<TimeOptions>& time_options, const EvidenceSettings* evidence) {
    std::shared_ptr<CaptureBuffer> capture;
    if (!no_capture) capture = std::make_shared<CaptureBuffer>();
    std::optional<CaseEvidence> case_evidence;
    if (evidence != nullptr && !evidence->directory.empty()) case_evidence.emplace(*evidence, descriptor.name);
    // The thread keeps its name: a case run on the main thread fails as main.
    CaseContext context{.run = &run,
                        .thread_name = current_thread_name(),
                        .stop = run.stop.token(),
                        .evidence = case_evidence ? &*case_evidence : nullptr,
                        .capture = capture.get()};
    std::optional<CaseScope> case_scope;
    case_scope.emplace(context);
    const auto started = Clock::now();
    std::optional<std::string> raised;
    std::string report;     // the failure report written for the case, if any
    std::string type_name;  // set when the failure's value is not a text
    bool interrupted = false;
    try {
        if (BodyResult result = descriptor.body()) {
            report = report_foreign_failure(descriptor, *result);
            raised = std::move(result);
        }
    } catch (const CaseAbandoned&) {
        // Only a stop may end a case this way; anything else that does is the case's fault.
        interrupted = case_stop().stop_requested();
        if (!interrupted) {
            raised = "the case left as if its run were stopping, but it was not";
            report = report_foreign_failure(descriptor, *raised);
        }
    } catch (const CaseFailure& failure) {
        raised = failure.message();  // its report was written when it was raised
        report = failure.report();
    } catch (const std::exception& error) {
        report = report_foreign_failure(descriptor, error.what());
        raised = error.what();
    } catch (...) {
        // Anything else thrown is a failure whose value is not a text.
        type_name = thrown_type_name();
        report = report_foreign_failure(descriptor, "a value of type `" + type_name + "` was thrown");
        raised = std::string();
    }
    const auto elapsed = Clock::now() - started;
    case_scope.reset();
    run.raised.forget();

    CaseRun result;
    if (interrupted) {
        if (case_evidence) case_evidence->abandon();
        return result;
    }
    if (!type_name.empty() && descriptor.should_fail.mode == ShouldFail::Mode::must_fail_with) {
        result.outcome = {CaseOutcome::Kind::failed_with_message,
                             "expected panic with string value,\n found non-string value: `" +
                                 type_name + "`\n     expected substring: " +
                                 text::quoted_form(descriptor.should_fail.expected)};
    } else {
        result.outcome = judge(descriptor, raised);
    }
    if (time_options) {
        result.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
        if (result.outcome.kind == CaseOutcome::Kind::passed && time_options->error_on_excess &&
            elapsed >= time_options->for_kind(descriptor.kind).critical) {
            result.outcome = {CaseOutcome::Kind::over_time_limit, {}};
        }
    }
    if (case_evidence) {
        // A verdict that raised nothing still says why the case failed.
        if (report.empty() && !result.outcome.message.empty()) report = result.outcome.message + "\n";
        case_evidence->finish(result.outcome.counts_as_failed(), report);
    }
    if (capture) result.captured = capture->take();
    return result;
}

}  // namespace runner
