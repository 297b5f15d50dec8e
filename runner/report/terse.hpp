// The one-character-per-case console report.
#pragma once

#include "runner/report/formatter.hpp"
#include "runner/report/output.hpp"

namespace runner::report {

// Reports a run as rows of single characters, with failures on lines of their own. case_completed
// routes passed and ignored cases through short_result, which calls progress_line when a row is
// full.
class TerseForm final : public Formatter {
public:
    explicit TerseForm(OutputTarget& out) : out_(out) {}

    std::error_code discovery_start() override { return {}; }  // the listing has no header
    std::error_code case_discovered(const CaseDescriptor& descriptor,
                                    std::string_view type_word) override;
    std::error_code discovery_finish(const ListingTally&) override { return {}; }  // no count line
    std::error_code run_start(std::uint64_t count, std::optional<std::uint64_t> seed) override;
    std::error_code case_start(const CaseDescriptor&) override { return {}; }  // results only
    std::error_code slow_case(const CaseDescriptor& descriptor) override;
    std::error_code case_completed(const CompletedCase& completed, const RunTally& tally) override;
    std::error_code run_finish(const RunTally& tally) override;

private:
    // Advances both counters only after the character was written without error.
    std::error_code short_result(std::string_view character, Colour colour);
    std::error_code progress_line();

    OutputTarget& out_;
    std::uint64_t results_written_ = 0;
    // Results on the open row; zero means the cursor is at a line start, so a failure needs no
    // closing count.
    std::uint64_t column_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace runner::report
