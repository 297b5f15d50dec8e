/*
 * Checks what the first-run suite relies on to judge a hook: picking the added context out of a
 * tool's output, reading and writing the sentinel file in a case's home, and showing an optional
 * text in a message. The extraction tests pass strings straight in and touch no files. The
 * sentinel tests share a fixture that gives each test its own home; they plant something at the
 * sentinel's path, then call the reader, which answers with nothing for what it refuses, or the
 * writer, which throws a CaseFailure. The reader depends on the tool settings having been taken
 * first, which the fixture's set-up does.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/path.hpp"
#include "platform/testing.hpp"
#include "runner/check.hpp"
#include "runner/text/escape.hpp"
#include "support/files.hpp"
#include "support/scratch_directory.hpp"
#include "tests/primer_first_run/envelope.hpp"
#include "tests/primer_first_run/hook_check.hpp"
#include "tests/primer_first_run/sandbox.hpp"

namespace {

using primer::extract_additional_context;

// The rows fix these rules: output is judged line by line, a line counts only if the whole of it
// is one well-formed JSON object, and the first line whose event name is exactly PreToolUse
// decides. That line decides even when it has no usable context: an envelope without
// additionalContext followed by a good one gives nothing, not "ctx".
TEST(ExtractAdditionalContext, FindsTheFirstPreToolUseEnvelope) {
    // The plain good line that many rows surround with other bytes, so that a row giving nothing
    // owes it to those bytes.
    const std::string envelope =
        R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"ctx"}})";
    const struct {
        const char* label;
        std::string stdout_text;
        std::optional<std::string> context;
    } rows[] = {
        {"bare line", envelope, "ctx"},
        {"with line end", envelope + "\n", "ctx"},
        {"CRLF", envelope + "\r\n", "ctx"},
        {"blank and white-space lines first", "\n  \t\n\r\n" + envelope + "\n", "ctx"},
        {"banner and other JSON first", "starting hook\n{\"note\":1}\n[1,2]\n" + envelope + "\n", "ctx"},
        {"other members around",
         R"({"continue":true,"hookSpecificOutput":{"x":[],"hookEventName":"PreToolUse","additionalContext":"a\nb"}})",
         "a\nb"},
        {"escaped tag characters",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"\u003czarvo-primer\u003e"}})",
         "<zarvo-primer>"},
        {"two envelopes: the first counts",
         envelope + "\n" +
             R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"second"}})",
         "ctx"},
        {"first envelope without context hides the second",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse"}})"
         "\n" +
             envelope,
         std::nullopt},
        {"context that is not a string",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":42}})", std::nullopt},
        {"event name in other letter case",
         R"({"hookSpecificOutput":{"hookEventName":"pretooluse","additionalContext":"no"}})", std::nullopt},
        {"event name not a string",
         R"({"hookSpecificOutput":{"hookEventName":["PreToolUse"],"additionalContext":"no"}})", std::nullopt},
        {"envelope spread over lines",
         "{\"hookSpecificOutput\":\n{\"hookEventName\":\"PreToolUse\",\"additionalContext\":\"no\"}}",
         std::nullopt},
        {"a member named twice counts as its last",
         R"({"hookSpecificOutput":{"hookEventName":"Stop","additionalContext":"a","hookEventName":"PreToolUse"}})",
         "a"},
        {"a later hookSpecificOutput replaces the earlier",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"a"},"hookSpecificOutput":{"hookEventName":"PreToolUse"}})",
         std::nullopt},
        {"a context replaced by a value that is not a string",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"a","additionalContext":{"b":"c"}}})",
         std::nullopt},
        {"the members deeper down do not count",
         R"({"x":{"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"no"}},"hookSpecificOutput":{"y":{"hookEventName":"PreToolUse"}}})",
         std::nullopt},
        {"trailing text after the document", envelope + " x", std::nullopt},
        {"JSON white space around the object", " \t\r " + envelope + " \t\r\n", "ctx"},
        {"byte-order mark before the object", "\xEF\xBB\xBF" + envelope, std::nullopt},
        {"byte-order mark after white space", " \xEF\xBB\xBF" + envelope, std::nullopt},
        {"byte-order mark after the object", envelope + "\xEF\xBB\xBF", std::nullopt},
        {"vertical tab and form feed are not JSON white space", "\v" + envelope + "\f", std::nullopt},
        {"no-break space before the object", "\xC2\xA0" + envelope, std::nullopt},
        {"NUL after the object", envelope + std::string(1, '\0'), std::nullopt},
        {"a line ending in a lone CR", envelope + "\r", "ctx"},
        {"lines after a byte-order mark line",
         "\xEF\xBB\xBF" + envelope + "\n" +
             R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"next"}})",
         "next"},
        {"hookSpecificOutput is an array", R"({"hookSpecificOutput":[1]})", std::nullopt},
        // Braces at both ends, malformed within: the fields read before the fault must not
        // make an envelope of the line, and a later good line still counts.
        {"one closing brace too many", envelope + "}", std::nullopt},
        {"a closing brace missing",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"ctx"})", std::nullopt},
        {"a comma before the last brace",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"ctx"},})", std::nullopt},
        {"two objects on one line", envelope + " " + envelope, std::nullopt},
        {"a member without a value after the fields",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"ctx","x":}})",
         std::nullopt},
        {"a bare word after the fields",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"ctx"},oops})",
         std::nullopt},
        {"a comment after the fields",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"ctx"}/**/})",
         std::nullopt},
        {"a single-quoted member after the fields",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"ctx"},'x':1})",
         std::nullopt},
        {"a raw tab inside a string after the fields",
         "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"additionalContext\":\"ctx\"},\"x\":\"a\tb\"}",
         std::nullopt},
        {"a byte that is not UTF-8 inside a string after the fields",
         "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"additionalContext\":\"ctx\"},\"x\":\"\xff\"}",
         std::nullopt},
        {"a malformed line before a good one",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"bad"},})"
         "\n" +
             envelope,
         "ctx"},
        {"empty output", "", std::nullopt},
    };
    for (const auto& row : rows) {
        // An EXPECT with the label, so one wrong row is named and the rest still run.
        EXPECT_EQ(extract_additional_context(row.stdout_text), row.context) << row.label;
    }
}

// The point is that the call returns at all: a parser that recursed once per level could exhaust
// the stack here and end the whole test program.
TEST(ExtractAdditionalContext, SurvivesDeeplyNestedAndMalformedLines) {
    // Well-formed JSON 200,000 levels deep, 400,000 bytes on one line, yet an array and so no
    // envelope.
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    // Appended in place: g++ 12 sees a false out-of-bounds copy in `string(n, c) + "..."`.
    std::string unclosed(100'000, '{');
    // Malformed from its second byte, as a member name is due after the first brace; the lone
    // quote then opens a string that never closes.
    unclosed += "\"\n";
    EXPECT_EQ(extract_additional_context(deep + "\n" + unclosed), std::nullopt);
}

// GoogleTest builds a new fixture for each test, so no test sees a sentinel or a planted entry
// that another left.
class SentinelFile : public ::testing::Test {
protected:
    // Reading the sentinel takes the run's cap, as a case does.
    void SetUp() override { primer::take_tool_settings(); }

    // Has to stay declared before the path below, which is initialised from it; members are
    // initialised in order of declaration.
    primer::CaseHome home_;
    std::filesystem::path sentinel_ = home_.path() / "last-seen-version.json";

    // Writes by path without going through the code under test, so it also reaches a directory
    // that was put in the home's place.
    void put(const std::string& bytes) { selftest::write_file(sentinel_, bytes); }
};

TEST_F(SentinelFile, WriteLeavesExactlyTheNineteenBytes) {
    // 41 bytes, more than the 19 written next, so a write that did not cut the old content would
    // leave a tail behind.
    put("older and longer content that must vanish");
    primer::write_sentinel_file(home_.path(), "9.9.9");
    // Read back with the test helper, not with the suite's own reader, so that a fault in one
    // cannot hide a fault in the other.
    EXPECT_EQ(selftest::read_file(sentinel_), R"({"version":"9.9.9"})");
}

TEST_F(SentinelFile, ReadGivesTheTextUntouchedOrNothing) {
    // A sentinel that is not there is an ordinary answer, not a failure of the case.
    EXPECT_EQ(primer::read_sentinel_file(home_.path()), std::nullopt);
    // The spaces and the line end must survive: the reader returns the bytes as text and does not
    // parse or trim them.
    put(" {\"version\": \"9.9.9\"}\n");
    EXPECT_EQ(primer::read_sentinel_file(home_.path()), " {\"version\": \"9.9.9\"}\n");
    // The byte \xff occurs in no UTF-8 text, so the content cannot be given as text and the answer
    // is nothing.
    put("\xff 9.9.9");
    EXPECT_EQ(primer::read_sentinel_file(home_.path()), std::nullopt);
    // The file has to go first, since a directory cannot be made where a file stands.
    std::filesystem::remove(sentinel_);
    std::filesystem::create_directory(sentinel_);
    EXPECT_EQ(primer::read_sentinel_file(home_.path()), std::nullopt);
}

TEST_F(SentinelFile, OnlyARegularFileOfTheHomeItselfIsRead) {
    selftest::ScratchDirectory scratch;
    const std::filesystem::path outside = scratch.path() / "outside";
    std::filesystem::create_directory(outside);
    selftest::write_file(outside / "last-seen-version.json", R"({"version":"9.9.9"})");
    // A control: read through its real path this file gives its text, so the refusals below come
    // from the links and not from the content.
    ASSERT_EQ(primer::read_sentinel_file(outside), R"({"version":"9.9.9"})");

    // A pipe with no writer: a read that waited for one would never return.
    if (!platform::make_fifo(sentinel_)) {
        EXPECT_EQ(primer::read_sentinel_file(home_.path()), std::nullopt);
        // Clears the place, or the symbolic link below could not be made there.
        std::filesystem::remove(sentinel_);
    }
    // Links to what is outside the home, in the sentinel's place and in the home's.
    std::error_code error;
    // The overload with an error code does not throw, so a system without links leads to a skip
    // instead of a failure. The check that a link really stands there guards against a call that
    // reports success without making one.
    std::filesystem::create_symlink(outside / "last-seen-version.json", sentinel_, error);
    if (error || !std::filesystem::is_symlink(sentinel_))
        GTEST_SKIP() << "this system makes no symbolic links";
    EXPECT_EQ(primer::read_sentinel_file(home_.path()), std::nullopt);
    // Here the sentinel is a regular file and the home itself is the link, so looking at the last
    // part of the path alone would not be enough.
    const std::filesystem::path linked_home = scratch.path() / "home";
    std::filesystem::create_directory_symlink(outside, linked_home);
    EXPECT_EQ(primer::read_sentinel_file(linked_home), std::nullopt);
}

// Whatever a tool's process left in the sentinel's place, the write never goes through it:
// the case fails naming what was there, and the file outside is as it was.
TEST_F(SentinelFile, WriteNeverGoesThroughWhatIsInItsPlace) {
    selftest::ScratchDirectory scratch;
    const std::filesystem::path secret = scratch.path() / "secret";
    const struct {
        const char* found;
        // Makes the entry at the first path, leading to the second where the kind of entry has a
        // target; a set error code means that it could not be made.
        std::error_code (*plant)(const std::filesystem::path& at, const std::filesystem::path& secret);
    } rows[] = {
        {"a symbolic link",
         [](const std::filesystem::path& at, const std::filesystem::path& target) {
             return platform::make_file_link(at, target);
         }},
        {"a file with 2 names",
         [](const std::filesystem::path& at, const std::filesystem::path& target) {
             std::error_code error;
             // The file then has two names, its own and the sentinel's, which is the 2 in the
             // expected message.
             std::filesystem::create_hard_link(target, at, error);
             return error;
         }},
        {"a fifo", [](const std::filesystem::path& at,
                      const std::filesystem::path&) { return platform::make_fifo(at); }},
        {"a directory",
         [](const std::filesystem::path& at, const std::filesystem::path&) {
             std::error_code error;
             std::filesystem::create_directory(at, error);
             return error;
         }},
    };
    // Collects what the system could not make, so the other rows still run and the skip comes only
    // at the end.
    std::string not_made;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.found);
        // Written anew for each row, before planting, so every row starts from known bytes.
        selftest::write_file(secret, "any file root may write");
        if (row.plant(sentinel_, secret)) {
            not_made += std::string(" ") + row.found + ";";
            continue;
        }
        try {
            primer::write_sentinel_file(home_.path(), "9.9.9");
            // Reached only if the write returned without throwing.
            ADD_FAILURE() << "the write went through";
        } catch (const runner::CaseFailure& failure) {
            // The home's path is quoted as failure messages quote any text, its separators escaped on
            // Windows.
            const std::string& message = failure.message();
            EXPECT_TRUE(message.starts_with("unexpected error: writing the sentinel file \"")) << message;
            EXPECT_TRUE(message.ends_with("last-seen-version.json\": found " + std::string(row.found) +
                                          " in its place"))
                << message;
            // An empty executable suffix stands for a system whose path separators need no
            // escaping, so there the whole message can be compared and not just its two ends.
            if (platform::executable_suffix().empty()) {
                EXPECT_EQ(message, "unexpected error: writing the sentinel file \"" +
                                       platform::utf8_of(sentinel_) + "\": found " + row.found +
                                       " in its place");
            }
        }
        EXPECT_EQ(selftest::read_file(secret), "any file root may write");
        // Makes room for the next row's entry at the same path.
        std::filesystem::remove(sentinel_);
    }
    if (!not_made.empty()) GTEST_SKIP() << "this system could not make" << not_made;
}

// A process the tool left running may put another directory where the home was (or mount
// one over it): what that holds is not the case's, so the suite neither reads nor writes it.
TEST_F(SentinelFile, AHomeReplacedIsNeitherReadNorWritten) {
    selftest::ScratchDirectory scratch;
    // Moves the directory itself, contents and identity, and so needs the scratch directory to be
    // on the same file system as the home.
    std::filesystem::rename(home_.path(), scratch.path() / "made");
    std::filesystem::create_directory(home_.path());
    // Valid content on purpose: the reader must refuse it for the directory it is in.
    put(R"({"version":"9.9.9"})");
    EXPECT_EQ(primer::read_sentinel_file(home_.path()), std::nullopt);
    try {
        // Another version than the 9.9.9 already there, so a write that got through would show in
        // the comparison below.
        primer::write_sentinel_file(home_.path(), "1.0.0");
        ADD_FAILURE() << "the write went into the directory put in the home's place";
    } catch (const runner::CaseFailure& failure) {
        EXPECT_EQ(failure.message(), "unexpected error: writing the sentinel file " +
                                         runner::text::quoted_form(platform::utf8_of(sentinel_)) +
                                         ": its folder is no longer the directory made for it");
    }
    EXPECT_EQ(selftest::read_file(sentinel_), R"({"version":"9.9.9"})");
    // The home made is still the case's to read and write once it is back in its place.
    std::filesystem::remove_all(home_.path());
    // The refusals above leave no lasting mark: once the first directory is back at its path, both
    // calls work again.
    std::filesystem::rename(scratch.path() / "made", home_.path());
    primer::write_sentinel_file(home_.path(), "9.9.9");
    EXPECT_EQ(primer::read_sentinel_file(home_.path()), R"({"version":"9.9.9"})");
}

TEST_F(SentinelFile, WriteIntoAMissingHomeFailsTheCase) {
    // The writer does not make a missing folder, and reports it as a failed case, not as a bare
    // file system error.
    EXPECT_THROW(primer::write_sentinel_file(home_.path() / "gone", "9.9.9"), runner::CaseFailure);
}

TEST(OptionalForm, ShowsSomeWithTheQuotedTextOrNone) {
    // Each of the four quotes in the text gains a backslash, so its 19 characters become 23
    // between the outer quotes.
    EXPECT_EQ(primer::optional_form(std::string(R"({"version":"9.9.9"})")),
              R"(Some("{\"version\":\"9.9.9\"}"))");
    EXPECT_EQ(primer::optional_form(std::nullopt), "None");
}

}  // namespace
