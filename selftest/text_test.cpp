/*
 * Checks the runner::text functions that turn values into text: quoting, hex, UTF-8 decoding,
 * excerpts, numbers, and JSON and XML escaping. Most tests walk a local table of inputs and
 * expected outputs; EXPECT_EQ lets the loop go on after a bad row, and the streamed input says
 * which row it was. The tests share no state and can run in any order. The excerpt test builds its
 * expectations with quoted_form and decode_lossy, so when it fails together with their own tests,
 * look at those first.
 */
#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "runner/text/escape.hpp"
#include "runner/text/numbers.hpp"
#include "runner/text/utf8.hpp"

namespace {

using namespace std::string_literals;

TEST(QuotedForm, EscapesBackslashQuoteAndControlCharacters) {
    const struct {
        // Rows holding a NUL need the `s` suffix: a string made from a plain literal would end at
        // the NUL, and the row would test a shorter input.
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
        // C1 controls too: U+009B opens a terminal's control sequence as ESC [ does.
        {"\xc2\x80|\xc2\x9b"
         "31m|\xc2\x9f",
         R"("\u{80}|\u{9b}31m|\u{9f}")"},
        {"\xc2\xa0\xc2\xa9", "\"\xc2\xa0\xc2\xa9\""},  // the first characters past them stay
        {"\xc2", R"("\xc2")"},
        {"caf\xc3\xa9 /'", "\"caf\xc3\xa9 /'\""},
        // A byte that is not part of UTF-8 is written as itself, never as a character.
        {"caf\xe9/brask", R"("caf\xe9/brask")"},
        {"\xe2\x82x\xe2\x82\xac", "\"\\xe2\\x82x\xe2\x82\xac\""},  // cut short, then whole
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                     // a lone surrogate's form
        {"\xc0\xaf\x80\xff", R"("\xc0\xaf\x80\xff")"},
        {"\\xe9\xe9", R"("\\xe9\xe9")"},  // the text `\xe9` keeps its backslash doubled
    };
    for (const auto& row : rows) EXPECT_EQ(runner::text::quoted_form(row.in), row.out) << row.in;
}

// A setting's value as its message shows it between backticks, and its bytes in hex.
TEST(BytesShown, IllFormedBytesAreWrittenInHexAndTextStaysAsItIs) {
    const struct {
        std::string in;
        // Unlike the quoted form, this leaves line feeds alone and adds no quotes. Only the
        // ill-formed bytes change: a whole euro sign followed by its first two bytes again gives
        // the sign, then `\xe2\x82` spelled out.
        std::string shown;
        // Two lower-case digits for each byte with nothing between them, well-formed or not: "5
        // s\n" is 35, 20, 73, 0a.
        std::string hex;
    } rows[] = {
        {"", "", ""},
        {"5 s\n", "5 s\n", "3520730a"},
        {"5\xff", R"(5\xff)", "35ff"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "636166c3a9"},
        {"\xe2\x82\xac\xe2\x82", "\xe2\x82\xac\\xe2\\x82", "e282ace282"},
        {"\xed\xbf\xbf", R"(\xed\xbf\xbf)", "edbfbf"},
        {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)", "f4908080"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(runner::text::bytes_shown(row.in), row.shown) << row.in;
        EXPECT_EQ(runner::text::hex_of(row.in), row.hex) << row.in;
    }
}

// One replacement stands for the longest start of a character that could still have been
// completed. e2 82 is such a start, so two bytes give one U+FFFD; in ed a0 80 the second byte can
// never follow ed, so each of the three bytes is replaced on its own.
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
        // Validity needs no column of its own: decoding yields well-formed text, so an ill-formed
        // input can never equal its output, and a well-formed one comes back unchanged.
        EXPECT_EQ(runner::text::is_valid_utf8(row.in), row.in == row.out) << row.in;
        // The size is that of the decoded text, not of the input: "a\xffz" is 3 bytes but decodes
        // to 5, because U+FFFD takes three bytes.
        EXPECT_EQ(runner::text::decoded_size(row.in), row.out.size()) << row.in;
    }
}

// `count` bytes of `fill`, then the tail. (Built by appending: g++ 12 misreads the same
// made with operator+ as a copy out of bounds.)
std::string run_then(std::size_t count, char fill, std::string_view tail = {}) {
    // The parentheses matter: with braces the two arguments would be taken as a list of
    // characters, not as a count and a fill.
    std::string text(count, fill);
    text.append(tail);
    return text;
}

// A value past the cap is quoted by its start, never half a character, then the count of
// bytes left out; from raw bytes, as if the whole had been decoded first.
TEST(Excerpt, KeepsTheStartAndCountsWhatIsLeftOut) {
    // The rows are built from the constant itself, so they stay on either side of the limit if it
    // changes.
    constexpr std::size_t cap = runner::text::QUOTED_VALUE_MAX_BYTES;
    constexpr std::string_view euro = "\xe2\x82\xac";
    const struct {
        std::string text;
        std::size_t kept;  // bytes of the text shown
    } rows[] = {
        {"short", 5},
        {run_then(cap, 'a'), cap},
        {run_then(cap + 1, 'a'), cap},
        {run_then(cap - 1, 'a', euro), cap - 1},  // the character that would be cut goes whole
        {run_then(cap - 3, 'a', "\xe2\x82\xac" "b"), cap},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.size());
        // The note is there only when something was dropped. For cap - 1 letters and a euro sign
        // the text has cap + 2 bytes and cap - 1 are kept, so it says 3 more bytes; a single byte
        // is still "1 more bytes".
        const std::string left_out = row.kept == row.text.size()
                                         ? ""
                                         : "[... " + std::to_string(row.text.size() - row.kept) + " more bytes left out]";
        EXPECT_EQ(runner::text::excerpt(row.text), row.text.substr(0, row.kept) + left_out);
        // The cut is made in the raw text and the quoting comes after, so escapes do not use up
        // the cap, and the note stands behind the closing quote.
        EXPECT_EQ(runner::text::quoted_excerpt(row.text),
                  runner::text::quoted_form(row.text.substr(0, row.kept)) + left_out);
    }
    // Decoding changes lengths, so these rows tell a count of decoded bytes from one of raw bytes.
    // In the fourth, the euro sign would end one byte past the cap and is dropped with ten bad
    // bytes: 13 raw bytes, but 3 + 10 * 3 = 33 decoded ones. The last is about a third of the cap
    // when raw and within a byte of it when decoded.
    const std::string raw_rows[] = {
        "short \xff",
        run_then(cap, '\xff'),
        run_then(cap - 1, 'a', "\xe2\x82"),  // ill-formed right at the cut
        run_then(cap - 2, 'a', "\xe2\x82\xac\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"),
        run_then(cap / 3, '\xff', "x"),
    };
    for (const std::string& bytes : raw_rows) {
        SCOPED_TRACE(bytes.size());
        EXPECT_EQ(runner::text::lossy_excerpt(bytes), runner::text::excerpt(runner::text::decode_lossy(bytes)));
    }
}

TEST(Numbers, SecondsAreRoundedToTheGivenDecimals) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(runner::text::seconds_fixed(nanoseconds(840'000'000), 2), "0.84");
    EXPECT_EQ(runner::text::seconds_fixed(nanoseconds(52'073'000), 3), "0.052");
    // 1.9996 s rounds up at the third decimal, and the carry must run through to the whole
    // seconds; the zeros after the point are kept.
    EXPECT_EQ(runner::text::seconds_fixed(nanoseconds(1'999'600'000), 3), "2.000");
    // 0.005 s lies exactly half way between 0.00 and 0.01, and the tie goes up.
    EXPECT_EQ(runner::text::seconds_fixed(nanoseconds(5'000'000), 2), "0.01");
    EXPECT_EQ(runner::text::seconds_fixed(nanoseconds(0), 2), "0.00");
    EXPECT_EQ(runner::text::seconds_fixed(std::chrono::seconds(75), 2), "75.00");
}

// Only a count of 1 leaves the noun as given; any other tested here, 0 included, adds an "s".
TEST(Numbers, CountPhrases) {
    EXPECT_EQ(runner::text::count_phrase(1, "test"), "1 test");
    EXPECT_EQ(runner::text::count_phrase(0, "benchmark"), "0 benchmarks");
    EXPECT_EQ(runner::text::count_phrase(7, "test"), "7 tests");
}

TEST(JsonString, EscapesEachByteByTheTable) {
    const struct {
        std::string in;
        std::string out;
    } rows[] = {
        {"\x00"s, R"("\u0000")"}, {"\x01", R"("\u0001")"}, {"\x02", R"("\u0002")"}, {"\x03", R"("\u0003")"},
        {"\x04", R"("\u0004")"}, {"\x05", R"("\u0005")"}, {"\x06", R"("\u0006")"}, {"\x07", R"("\u0007")"},
        {"\x08", R"("\b")"}, {"\x09", R"("\t")"}, {"\x0a", R"("\n")"}, {"\x0b", R"("\u000b")"},
        {"\x0c", R"("\f")"}, {"\x0d", R"("\r")"}, {"\x0e", R"("\u000e")"}, {"\x0f", R"("\u000f")"},
        {"\x10", R"("\u0010")"}, {"\x11", R"("\u0011")"}, {"\x12", R"("\u0012")"}, {"\x13", R"("\u0013")"},
        {"\x14", R"("\u0014")"}, {"\x15", R"("\u0015")"}, {"\x16", R"("\u0016")"}, {"\x17", R"("\u0017")"},
        {"\x18", R"("\u0018")"}, {"\x19", R"("\u0019")"}, {"\x1a", R"("\u001a")"}, {"\x1b", R"("\u001b")"},
        {"\x1c", R"("\u001c")"}, {"\x1d", R"("\u001d")"}, {"\x1e", R"("\u001e")"}, {"\x1f", R"("\u001f")"},
        {"\x7f", R"("\u007f")"},
        {"\"", R"("\"")"}, {"\\", R"("\\")"},
        {" ", R"(" ")"}, {"/", R"("/")"}, {"'", R"("'")"}, {"~", R"("~")"},
        {"\xc3\xa9", "\"\xc3\xa9\""}, {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"\xef\xbf\xbf", "\"\xef\xbf\xbf\""}, {"\x80", "\"\x80\""}, {"\xff", "\"\xff\""},
        {"", R"("")"},
        {R"(C:\tmp\case)", R"("C:\\tmp\\case")"},
        {"say \"hi\"\r\n\tend\x1b[0m", R"("say \"hi\"\r\n\tend\u001b[0m")"},
    };
    for (const auto& row : rows) EXPECT_EQ(runner::text::json_string(row.in), row.out) << row.in;
}

// A parser turns a bare line feed in an attribute into a space, so it is written as a reference to
// survive. The single quote is left alone, so the result fits only between double quotes. Text
// that looks escaped already is escaped again: "&amp;" gives "&amp;amp;".
TEST(XmlAttribute, EscapesAmpersandLessThanQuoteAndLineFeed) {
    const struct {
        std::string in;
        std::string out;
    } rows[] = {
        {"&", "&amp;"}, {"<", "&lt;"}, {"\"", "&quot;"}, {"\n", "&#xA;"},
        {">", ">"}, {"'", "'"}, {"\t", "\t"}, {"\r", "\r"}, {"]]>", "]]>"}, {";", ";"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"", ""},
        {"&amp;", "&amp;amp;"},
        {"left: \"<a>\" & b\nright", "left: &quot;&lt;a>&quot; &amp; b&#xA;right"},
    };
    for (const auto& row : rows) EXPECT_EQ(runner::text::xml_attribute(row.in), row.out) << row.in;
}

// Line feeds go between sections as references, a run of them sharing one gap, and the output
// starts and ends with a section even if that is empty. "]]>" is split before its ">" and "<?"
// before its "?", so neither appears whole within a section. Both can meet: "]]><?" becomes
// sections holding "]]", "><" and "?".
TEST(CdataForm, SplitsAroundSectionEndsDeclarationsAndLineFeeds) {
    const struct {
        std::string in;
        std::string out;
    } rows[] = {
        {"", "<![CDATA[]]>"},
        {"plain & <b> \"q\"\r\t", "<![CDATA[plain & <b> \"q\"\r\t]]>"},
        {"a\nb", "<![CDATA[a]]>&#xA;<![CDATA[b]]>"},
        {"x\n", "<![CDATA[x]]>&#xA;<![CDATA[]]>"},
        {"\nx", "<![CDATA[]]>&#xA;<![CDATA[x]]>"},
        {"\n", "<![CDATA[]]>&#xA;<![CDATA[]]>"},
        {"a\n\nb", "<![CDATA[a]]>&#xA;&#xA;<![CDATA[b]]>"},
        {"a\n\n\nb", "<![CDATA[a]]>&#xA;&#xA;&#xA;<![CDATA[b]]>"},
        {"]]>", "<![CDATA[]]]]><![CDATA[>]]>"},
        {"a]]>b", "<![CDATA[a]]]]><![CDATA[>b]]>"},
        {"]]", "<![CDATA[]]]]>"},
        {"<?", "<![CDATA[<]]><![CDATA[?]]>"},
        {"<?xml version", "<![CDATA[<]]><![CDATA[?xml version]]>"},
        {"<!-- <a> ?>", "<![CDATA[<!-- <a> ?>]]>"},
        {"]]><?", "<![CDATA[]]]]><![CDATA[><]]><![CDATA[?]]>"},
        {"]]>\n", "<![CDATA[]]]]><![CDATA[>]]>&#xA;<![CDATA[]]>"},
        {"<?\n?", "<![CDATA[<]]><![CDATA[?]]>&#xA;<![CDATA[?]]>"},
        {"\xc3\xa9\n", "<![CDATA[\xc3\xa9]]>&#xA;<![CDATA[]]>"},
        // The text's own section starts and ends are text, never taken for empty sections.
        {"a<![CDATA[\nb]]>c", "<![CDATA[a<![CDATA[]]>&#xA;<![CDATA[b]]]]><![CDATA[>c]]>"},
        {"\n<![CDATA[\n", "<![CDATA[]]>&#xA;<![CDATA[<![CDATA[]]>&#xA;<![CDATA[]]>"},
        {"x\n<![CDATA[]]>\n\ny",
         "<![CDATA[x]]>&#xA;<![CDATA[<![CDATA[]]]]><![CDATA[>]]>&#xA;&#xA;<![CDATA[y]]>"},
    };
    for (const auto& row : rows) EXPECT_EQ(runner::text::cdata_form(row.in), row.out) << row.in;
}

// This replaces characters but does not escape: "&", "<" and "]]>" come out as they went in. Nor
// does it mend UTF-8, as the cut-short ef bf stays. U+FFFC and U+FFBF each differ from U+FFFF in
// one byte, so all three bytes have to be compared.
TEST(XmlSafe, ReplacesEveryCharacterXmlForbids) {
    const std::string FFFD = "\xef\xbf\xbd";
    const struct {
        std::string in;
        // Some literals below are split in two because a hex escape takes every hex digit after
        // it: "\x01b" would be the single byte 0x1b, not 0x01 and a "b".
        std::string out;
    } rows[] = {
        {"\x00"s, FFFD}, {"\x01", FFFD}, {"\x02", FFFD}, {"\x03", FFFD},
        {"\x04", FFFD}, {"\x05", FFFD}, {"\x06", FFFD}, {"\x07", FFFD},
        {"\x08", FFFD}, {"\x09", "\x09"}, {"\x0a", "\x0a"}, {"\x0b", FFFD},
        {"\x0c", FFFD}, {"\x0d", "\x0d"}, {"\x0e", FFFD}, {"\x0f", FFFD},
        {"\x10", FFFD}, {"\x11", FFFD}, {"\x12", FFFD}, {"\x13", FFFD},
        {"\x14", FFFD}, {"\x15", FFFD}, {"\x16", FFFD}, {"\x17", FFFD},
        {"\x18", FFFD}, {"\x19", FFFD}, {"\x1a", FFFD}, {"\x1b", FFFD},
        {"\x1c", FFFD}, {"\x1d", FFFD}, {"\x1e", FFFD}, {"\x1f", FFFD},
        {"\xef\xbf\xbe", FFFD},                        // U+FFFE
        {"\xef\xbf\xbf", FFFD},                        // U+FFFF
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},              // U+FFFD itself
        {"\xef\xbf\xbc", "\xef\xbf\xbc"},              // U+FFFC
        {"\xef\xbe\xbf", "\xef\xbe\xbf"},              // U+FFBF
        {"\xef\xbf", "\xef\xbf"},                      // too short to be U+FFFF
        {" ", " "}, {"\x7f", "\x7f"}, {"&<>\"]]>", "&<>\"]]>"},
        {"\xc3\xa9", "\xc3\xa9"}, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"", ""},
        {"a\x01" "b\xef\xbf\xbf" "c\x1b[31md\n", "a" + FFFD + "b" + FFFD + "c" + FFFD + "[31md\n"},
    };
    for (const auto& row : rows) EXPECT_EQ(runner::text::xml_safe(row.in), row.out) << row.in;
}

// No rounding and no exponent, down to a single nanosecond. Zeros are dropped only at the end of
// the decimals, and the point goes with the last of them: 52,073,000 ns is 0.052073000 s, written
// "0.052073", while 10 s keeps its zero as "10".
TEST(Numbers, SecondsInTheirShortestExactForm) {
    using std::chrono::nanoseconds;
    const struct {
        nanoseconds in;
        std::string out;
    } rows[] = {
        {nanoseconds(0), "0"},
        {nanoseconds(2'000'000'000), "2"},
        {nanoseconds(10'000'000'000), "10"},
        {nanoseconds(52'073'000), "0.052073"},
        {nanoseconds(843'217'100), "0.8432171"},
        {nanoseconds(1'500'000'000), "1.5"},
        {nanoseconds(1), "0.000000001"},
        {nanoseconds(10), "0.00000001"},
        {nanoseconds(999'999'999), "0.999999999"},
        {nanoseconds(123'456'000'000'000), "123456"},
        {nanoseconds(123'456'789'000'000), "123456.789"},
        {nanoseconds(86'400'123'456'789), "86400.123456789"},
        {nanoseconds(1'000'000'000'000'000'000), "1000000000"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(runner::text::seconds_shortest(row.in), row.out) << row.in.count() << " ns";
    }
}

}  // namespace
