/*
 * Builds a run's list of cases: descriptors that pass the configuration's tests are copied out of
 * the registry, and when there is a seed those copies are then reordered. The order depends only
 * on the seed and on the selected names in registry order, so another filter gives another order
 * even under the same seed. The registry is only read.
 */
#include "runner/selection.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "runner/check.hpp"

namespace runner {
namespace {

bool name_matches(const RunConfig& config, std::string_view name, const std::string& pattern) {
    // Patterns are plain text compared byte by byte: without exact, "io" matches "audio_start".
    return config.exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

bool matches_any(const RunConfig& config, std::string_view name,
                 const std::vector<std::string>& patterns) {
    // An empty pattern list matches nothing, so select_cases tests filters for emptiness first but
    // can pass skip as it stands.
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return name_matches(config, name, pattern); });
}

// A 64-bit mixing function (the splitmix64 finaliser): every input bit reaches every
// output bit, the same on every platform.
std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// FNV-1a over the names, each followed by its length, so ["ab","c"] and ["a","bc"] differ.
std::uint64_t names_hash(const std::vector<CaseDescriptor>& cases) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    const auto feed = [&](unsigned char byte) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    };
    for (const CaseDescriptor& descriptor : cases) {
        for (const char c : descriptor.name) feed(static_cast<unsigned char>(c));
        for (int shift = 0; shift < 64; shift += 8) feed(static_cast<unsigned char>(descriptor.name.size() >> shift));
    }
    return hash;
}

}  // namespace

std::vector<CaseDescriptor> select_cases(const RunConfig& config, Registry registry) {
    std::vector<CaseDescriptor> selected;
    for (const CaseDescriptor* descriptor : registry) {
        if (!config.filters.empty() && !matches_any(config, descriptor->name, config.filters)) continue;
        if (matches_any(config, descriptor->name, config.skip)) continue;
        if (config.exclude_should_fail && descriptor->should_fail.mode != ShouldFail::Mode::must_pass) {
            continue;
        }
        if (config.ignored_mode == IgnoredMode::only && !descriptor->ignored) continue;
        CaseDescriptor copy = *descriptor;
        // Only the copy loses its mark, and only after the test above has used it.
        if (config.ignored_mode != IgnoredMode::report) copy.ignored = false;
        selected.push_back(copy);
    }
    return selected;
}

void shuffle_cases(std::vector<CaseDescriptor>& cases, std::uint64_t seed) {
    const std::uint64_t names = names_hash(cases);
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        state = mix64(state ^ names);
        // j stays within i and the last index, so places already filled are never touched: with 5
        // cases and i = 2 the remainder is 0 to 2 and j is 2 to 4.
        const std::size_t j = i + static_cast<std::size_t>(state % (cases.size() - i));
        std::swap(cases[i], cases[j]);
    }
}

std::optional<std::uint64_t> shuffle_seed(const RunConfig& config) {
    // A configured seed shuffles the run even when the shuffle flag is off.
    if (config.shuffle_seed) return config.shuffle_seed;
    if (!config.shuffle) return std::nullopt;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (nanos < 0) fail("Failed to get system time");
    return static_cast<std::uint64_t>(nanos);
}

Selection select_run(const RunConfig& config, Registry registry) {
    Selection selection;
    selection.cases = select_cases(config, registry);
    // Each registry entry is copied at most once, so this cannot wrap below zero.
    selection.filtered_out = registry.size() - selection.cases.size();
    selection.seed = shuffle_seed(config);
    if (selection.seed) shuffle_cases(selection.cases, *selection.seed);
    return selection;
}

}  // namespace runner
