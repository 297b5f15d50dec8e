// The interface every report form implements.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "runner/case.hpp"
#include "runner/outcome.hpp"
#include "runner/report/tally.hpp"

namespace runner::report {

// One report form. Every operation may fail with an output error, which ends the run.
class Formatter {
public:
    virtual ~Formatter() = default;
    virtual std::error_code discovery_start() = 0;
    virtual std::error_code case_discovered(const CaseDescriptor& descriptor,
                                            std::string_view type_word) = 0;
    virtual std::error_code discovery_finish(const ListingTally& tally) = 0;
    virtual std::error_code run_start(std::uint64_t count, std::optional<std::uint64_t> seed) = 0;
    virtual std::error_code case_start(const CaseDescriptor& descriptor) = 0;
    virtual std::error_code slow_case(const CaseDescriptor& descriptor) = 0;
    // Sees the tally before this case is counted.
    virtual std::error_code case_completed(const CompletedCase& completed,
                                           const RunTally& tally) = 0;
    virtual std::error_code run_finish(const RunTally& tally) = 0;
};

}  // namespace runner::report
