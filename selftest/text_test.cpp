#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "runner/text/escape.hpp"
#include "runner/text/numbers.hpp"
#include "runner/text/utf8.hpp"

namespace {

using namespace std::string_literals;

TEST(QuotedForm, EscapesBackslashQuoteAndControlCharacters) {
    const struct {
        std::string in;
        std::string out;
    } rows[] = {
        {"", R"("")"},
        {R"(C:\tmp\.tmpAb3dEf)", R"("C:\\tmp\\.tmpAb3dEf")"},
        {R"({"version":"9.9.9"})", R"("{\"version\":\"9.9.9\"}")"},
        {"a\nb\r\tc", R"("a\nb\r\tc")"},
        {"\x1b[31m", R"("\u{1b}[31m")"},
        {"\x01\x7f"s, R"("\u{1}\u{7f}")"},
        {"nul\0x"s, R"("nul\0x")"},
        {"caf\xc3\xa9 /'", "\"caf\xc3\xa9 /'\""},
    };
    for (const auto& row : rows) EXPECT_EQ(runner::text::quoted_form(row.in), row.out) << row.in;
}

TEST(Utf8, LossyDecodingReplacesEachIllFormedSequence) {
    const std::string fffd = "\xef\xbf\xbd";
    const struct {
        std::string in;
        std::string out;
    } rows[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"a\xffz", "a" + fffd + "z"},
        {"\xc3", fffd},                         // cut short at the end
        {"\xe2\x82", fffd},                     // one maximal prefix, one replacement
        {"\xe2\x82x", fffd + "x"},
        {"\xed\xa0\x80", fffd + fffd + fffd},   // a surrogate is not a character
        {"\xc0\xaf", fffd + fffd},              // overlong
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
    };
    for (const auto& row : rows) {
        EXPECT_EQ(runner::text::decode_lossy(row.in), row.out) << row.in;
        EXPECT_EQ(runner::text::is_valid_utf8(row.in), row.in == row.out) << row.in;
    }
}

TEST(Numbers, SecondsAreRoundedToTheGivenDecimals) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(runner::text::seconds_fixed(nanoseconds(840'000'000), 2), "0.84");
    EXPECT_EQ(runner::text::seconds_fixed(nanoseconds(52'073'000), 3), "0.052");
    EXPECT_EQ(runner::text::seconds_fixed(nanoseconds(1'999'600'000), 3), "2.000");
    EXPECT_EQ(runner::text::seconds_fixed(nanoseconds(5'000'000), 2), "0.01");
    EXPECT_EQ(runner::text::seconds_fixed(nanoseconds(0), 2), "0.00");
    EXPECT_EQ(runner::text::seconds_fixed(std::chrono::seconds(75), 2), "75.00");
}

TEST(Numbers, CountPhrases) {
    EXPECT_EQ(runner::text::count_phrase(1, "test"), "1 test");
    EXPECT_EQ(runner::text::count_phrase(0, "benchmark"), "0 benchmarks");
    EXPECT_EQ(runner::text::count_phrase(7, "test"), "7 tests");
}

}  // namespace
