// What the run loop hands to the report: outcomes, completed cases and report events.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "runner/case.hpp"

namespace runner {

struct CaseOutcome {
    enum class Kind { passed, failed, failed_with_message, ignored, over_time_limit };
    Kind kind = Kind::passed;
    std::string message;  // failed_with_message only

    bool counts_as_failed() const {
        return kind == Kind::failed || kind == Kind::failed_with_message ||
               kind == Kind::over_time_limit;
    }
};

struct CompletedCase {
    const CaseDescriptor* descriptor = nullptr;
    CaseOutcome outcome;
    std::optional<std::chrono::nanoseconds> elapsed;  // only while time reporting is on
    std::string captured;
};

// Receives the report events of one run, in order, on the main thread. A returned
// error ends the run at once.
class EventSink {
public:
    virtual ~EventSink() = default;
    // First, once: how many cases the selection left out; must write nothing.
    virtual std::error_code filtered_out(std::uint64_t count) = 0;
    // Once, before any case starts: count cases will run, shuffled with seed when one is given.
    virtual std::error_code run_start(std::uint64_t count, std::optional<std::uint64_t> seed) = 0;
    // Once per case in the count, as it starts (or, ignored, completes at once), before its completion.
    virtual std::error_code case_start(const CaseDescriptor& descriptor) = 0;
    // At most once per case, between its start and its completion, when it passes the slow threshold.
    virtual std::error_code slow_case(const CaseDescriptor& descriptor) = 0;
    // Once per case in the run's count (ignored ones included), with its outcome and captured output.
    virtual std::error_code case_completed(CompletedCase completed) = 0;
};

}  // namespace runner
