// The counts and lists a run report keeps, and those of a listing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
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
    // True exactly when no counted case failed.
    bool succeeded() const { return failed == 0; }
    // Counts the completed case and keeps it, with its output, in the list of its outcome.
    void count(CompletedCase completed);
};

struct ListingTally {
    std::uint64_t tests = 0;
    std::uint64_t benchmarks = 0;
    std::uint64_t ignored = 0;
};

}  // namespace runner::report
