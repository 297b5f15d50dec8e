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
    // A listing's first call, before any case is listed; a run never gets it.
    virtual std::error_code discovery_start() = 0;
    // Once per selected case of a listing, in listing order; type_word names its kind ("test").
    virtual std::error_code case_discovered(const CaseDescriptor& descriptor,
                                            std::string_view type_word) = 0;
    // A listing's last call, with the counts of every case it listed.
    virtual std::error_code discovery_finish(const ListingTally& tally) = 0;
    // A run's first call: count cases will run, shuffled with seed when one is given.
    virtual std::error_code run_start(std::uint64_t count, std::optional<std::uint64_t> seed) = 0;
    // As a case starts, after run_start; a form that shows cases only when done may write nothing.
    virtual std::error_code case_start(const CaseDescriptor& descriptor) = 0;
    // At most once per case, after its start and before its completion: it passed the slow threshold.
    virtual std::error_code slow_case(const CaseDescriptor& descriptor) = 0;
    // Once per counted case, in completion order; sees the tally before this case is counted.
    virtual std::error_code case_completed(const CompletedCase& completed,
                                           const RunTally& tally) = 0;
    // A run's last call, only when every counted case completed (or fail-fast ended it), with the whole
    // tally.
    virtual std::error_code run_finish(const RunTally& tally) = 0;
};

}  // namespace runner::report
