// The interface every report form implements, and the tallies the driver keeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runner/case.hpp"
#include "runner/outcome.hpp"

namespace runner::report {

// A case and the output it left, as the tally lists keep them.
struct TalliedCase {
    const CaseDescriptor* descriptor = nullptr;
    std::string output;
};

struct RunTally {
    std::uint64_t total = 0;
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
    std::uint64_t ignored = 0;
    std::uint64_t filtered_out = 0;
    std::uint64_t measured = 0;
    std::optional<std::chrono::nanoseconds> elapsed;
    std::vector<TalliedCase> failures;
    std::vector<TalliedCase> successes;
    std::vector<TalliedCase> ignores;
    std::vector<TalliedCase> time_failures;
    bool show_output = false;

    std::uint64_t counted() const { return passed + failed + ignored + measured; }
};

struct ListingTally {
    std::uint64_t tests = 0;
    std::uint64_t benchmarks = 0;
    std::uint64_t ignored = 0;
};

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
    // Sets success: true exactly when no counted case failed.
    virtual std::error_code run_finish(const RunTally& tally, bool& success) = 0;
};

}  // namespace runner::report
