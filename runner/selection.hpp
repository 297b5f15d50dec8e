// Which registry cases a run takes, and in which order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "runner/case.hpp"
#include "runner/options.hpp"

namespace runner {

// The cases of one run, in the order they start.
struct Selection {
    std::vector<CaseDescriptor> cases;
    std::uint64_t filtered_out = 0;      // registry cases the configuration left out
    std::optional<std::uint64_t> seed;  // the shuffle's seed, when the run is shuffled
};

// The registry cases the configuration selects, in registry order, as the runner's own
// copies: the ignored mark follows the ignored mode.
std::vector<CaseDescriptor> select_cases(const RunConfig& config, Registry registry);

// Puts the cases in the order that the seed and their names decide; the same seed and
// names always give the same order, on every platform.
void shuffle_cases(std::vector<CaseDescriptor>& cases, std::uint64_t seed);

// The seed of this run: the configured one, else the clock's when shuffling, else none.
// Fails on the calling thread when the clock stands before 1970.
std::optional<std::uint64_t> shuffle_seed(const RunConfig& config);

// The selected cases in run order: selected, then shuffled when the run has a seed.
Selection select_run(const RunConfig& config, Registry registry);

}  // namespace runner
