// The JUnit-style XML document, written whole when the run ends.
#pragma once

#include <vector>

#include "runner/report/formatter.hpp"
#include "runner/report/output.hpp"

namespace runner::report {

class JunitForm final : public Formatter {
public:
    explicit JunitForm(OutputTarget& out) : out_(out) {}

    // A listing in this form uses the pretty one instead, so these are never called.
    std::error_code discovery_start() override { return {}; }
    std::error_code case_discovered(const CaseDescriptor&, std::string_view) override { return {}; }
    std::error_code discovery_finish(const ListingTally&) override { return {}; }

    std::error_code run_start(std::uint64_t count, std::optional<std::uint64_t> seed) override;
    std::error_code case_start(const CaseDescriptor&) override { return {}; }  // written at the end
    std::error_code slow_case(const CaseDescriptor&) override { return {}; }   // no place for it
    std::error_code case_completed(const CompletedCase& completed, const RunTally&) override {
        results_.push_back(completed);  // buffered until run_finish
        return {};
    }
    std::error_code run_finish(const RunTally& tally) override;

private:
    OutputTarget& out_;
    std::vector<CompletedCase> results_;
};

// The testcase element of one completed case; empty for an ignored case.
std::string junit_testcase(const CompletedCase& completed, bool show_output);

}  // namespace runner::report
