// The one-line-per-case console report.
#pragma once

#include "runner/options.hpp"
#include "runner/report/formatter.hpp"
#include "runner/report/output.hpp"

namespace runner::report {

class PrettyForm final : public Formatter {
public:
    PrettyForm(OutputTarget& out, bool several_workers, std::optional<TimeOptions> time_options)
        : out_(out), several_workers_(several_workers), time_options_(time_options) {}

    std::error_code discovery_start() override { return {}; }  // the listing has no header
    std::error_code case_discovered(const CaseDescriptor& descriptor,
                                    std::string_view type_word) override;
    std::error_code discovery_finish(const ListingTally& tally) override;
    std::error_code run_start(std::uint64_t count, std::optional<std::uint64_t> seed) override;
    std::error_code case_start(const CaseDescriptor& descriptor) override;
    std::error_code slow_case(const CaseDescriptor& descriptor) override;
    std::error_code case_completed(const CompletedCase& completed, const RunTally& tally) override;
    std::error_code run_finish(const RunTally& tally) override;

private:
    std::error_code write_head(const CaseDescriptor& descriptor);
    std::error_code write_time(const CompletedCase& completed);

    OutputTarget& out_;
    bool several_workers_;
    std::optional<TimeOptions> time_options_;
};

// The head of a case line: "test NAME ... ", or the should-panic form.
std::string case_head(const CaseDescriptor& descriptor);

// The console pieces both console forms write the same way.
std::error_code write_run_start(OutputTarget& out, std::uint64_t count,
                                std::optional<std::uint64_t> seed);
std::error_code write_slow_case(OutputTarget& out, const CaseDescriptor& descriptor);
std::error_code write_discovered(OutputTarget& out, const CaseDescriptor& descriptor,
                                 std::string_view type_word);

// The block that lists cases with their captured output; shared by the console forms.
std::error_code write_results_block(OutputTarget& out, std::string_view label,
                                    const std::vector<TalliedCase>& cases);

// The closing "test result:" line; shared by the console forms.
std::error_code write_summary(OutputTarget& out, const RunTally& tally);

}  // namespace runner::report
