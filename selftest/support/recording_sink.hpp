// An event sink that records each report event as one line, for checks of event order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "runner/outcome.hpp"
#include "support/gate.hpp"

namespace selftest {

inline std::string kind_name(runner::CaseOutcome::Kind kind) {
    switch (kind) {
    case runner::CaseOutcome::Kind::passed: return "passed";
    case runner::CaseOutcome::Kind::failed: return "failed";
    case runner::CaseOutcome::Kind::failed_with_message: return "failed_with_message";
    case runner::CaseOutcome::Kind::ignored: return "ignored";
    case runner::CaseOutcome::Kind::over_time_limit: return "over_time_limit";
    }
    return "?";
}

// A completed case as plain values, so nothing points into the run's selection.
struct Done {
    std::string name;
    std::string outcome;  // kind, then ": " and the message when there is one
    bool timed = false;
    std::string captured;
    std::optional<std::string> ignore_reason;
};

// Records each report event as one line, so order is checked by comparing lists. A line
// listed in opens opens its gate once recorded, one listed in calls runs its call; the line
// equal to refuse gets an error.
class RecordingSink final : public runner::EventSink {
public:
    std::error_code filtered_out(std::uint64_t count) override {
        return record("filtered out " + std::to_string(count));
    }
    std::error_code run_start(std::uint64_t count, std::optional<std::uint64_t> seed) override {
        return record("run start " + std::to_string(count) +
                      (seed ? " seed " + std::to_string(*seed) : std::string()));
    }
    std::error_code case_start(const runner::CaseDescriptor& descriptor) override {
        return record("start " + std::string(descriptor.name));
    }
    std::error_code slow_case(const runner::CaseDescriptor& descriptor) override {
        return record("slow " + std::string(descriptor.name));
    }
    std::error_code case_completed(runner::CompletedCase completed) override {
        Done entry;
        entry.name = completed.descriptor->name;
        entry.outcome = kind_name(completed.outcome.kind);
        if (!completed.outcome.message.empty()) entry.outcome += ": " + completed.outcome.message;
        entry.timed = completed.elapsed.has_value();
        entry.captured = std::move(completed.captured);
        if (completed.descriptor->ignore_reason) entry.ignore_reason = std::string(*completed.descriptor->ignore_reason);
        done.push_back(std::move(entry));
        return record("completed " + std::string(completed.descriptor->name));
    }

    std::map<std::string, Gate*> opens;
    std::map<std::string, std::function<void()>> calls;
    std::string refuse;
    std::vector<std::string> lines;
    std::vector<Done> done;
    std::error_code error;  // what run_cases returned

private:
    std::error_code record(std::string line) {
        lines.push_back(line);
        if (const auto found = opens.find(line); found != opens.end()) found->second->open();
        if (const auto found = calls.find(line); found != calls.end()) found->second();
        if (line == refuse) return std::make_error_code(std::errc::io_error);
        return {};
    }
};

}  // namespace selftest
