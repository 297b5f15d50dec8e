// The one-line-per-case console report.
#pragma once

#include "runner/report/formatter.hpp"
#include "runner/report/output.hpp"

namespace runner::report {

class PrettyForm final : public Formatter {
public:
    PrettyForm(OutputTarget& out, bool several_workers) : out_(out), several_workers_(several_workers) {}

    std::error_code discovery_start() override { return {}; }  // the listing has no header
    std::error_code case_discovered(const CaseDescriptor& descriptor,
                                    std::string_view type_word) override;
    std::error_code discovery_finish(const ListingTally& tally) override;
    std::error_code run_start(std::uint64_t count, std::optional<std::uint64_t> seed) override;
    std::error_code case_start(const CaseDescriptor& descriptor) override;
    std::error_code slow_case(const CaseDescriptor& descriptor) override;
    std::error_code case_completed(const CompletedCase& completed, const RunTally& tally) override;
    std::error_code run_finish(const RunTally& tally, bool& success) override;

private:
    std::error_code write_head(const CaseDescriptor& descriptor);

    OutputTarget& out_;
    bool several_workers_;
};

// The block that lists cases with their captured output; shared by the console forms.
std::error_code write_results_block(OutputTarget& out, std::string_view label,
                                    const std::vector<TalliedCase>& cases);

// The closing "test result:" line; shared by the console forms.
std::error_code write_summary(OutputTarget& out, const RunTally& tally);

}  // namespace runner::report
