// Number renderings shared by the report forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace runner::text {

// Seconds with exactly `decimals` digits after the point, rounded half up ("0.052").
std::string seconds_fixed(std::chrono::nanoseconds elapsed, int decimals);

// "1 test", "0 tests", "2 benchmarks": the count and the word, plural unless exactly 1.
std::string count_phrase(std::uint64_t count, std::string_view word);

// "test" for exactly one, else "tests".
std::string_view test_noun(std::uint64_t count);

// Seconds as the shortest decimal that reads back to the same double, without an
// exponent and without a fraction when whole ("0", "2", "0.052073").
std::string seconds_shortest(std::chrono::nanoseconds elapsed);

}  // namespace runner::text
