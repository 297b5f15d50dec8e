/*
 * Renders durations and counts as text, the fixed form in integers and the shortest form through a
 * double.
 */
#include "runner/text/numbers.hpp"

#include <charconv>

namespace runner::text {

std::string seconds_fixed(std::chrono::nanoseconds elapsed, int decimals) {
    // Integer arithmetic, so the rounding is exact and the same on every platform.
    std::uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    // Nanoseconds per last digit; decimals must be 1 to 9, since 10 would make this zero and 0
    // leaves no room for the fraction. With 3, 52,073,000 ns gives 52 units, padded to "052" and
    // shown as 0.052.
    const std::uint64_t per_unit = 1'000'000'000ULL / scale;
    const auto nanos = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
    const std::uint64_t units = (nanos + per_unit / 2) / per_unit;
    std::string fraction = std::to_string(units % scale);
    fraction.insert(0, static_cast<std::size_t>(decimals) - fraction.size(), '0');
    return std::to_string(units / scale) + "." + fraction;
}

std::string count_phrase(std::uint64_t count, std::string_view word) {
    std::string out = std::to_string(count) + " ";
    out += word;
    if (count != 1) out += 's';
    return out;
}

std::string_view test_noun(std::uint64_t count) { return count == 1 ? "test" : "tests"; }

std::string seconds_shortest(std::chrono::nanoseconds elapsed) {
    const auto count = elapsed.count();
    // Split first, so whole seconds stay exact in the double even where the nanosecond count would
    // exceed its 53 bits.
    const double seconds = static_cast<double>(count / 1'000'000'000) +
                           static_cast<double>(count % 1'000'000'000) / 1e9;
    char buffer[400];  // a fixed double never needs more
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

}  // namespace runner::text
