// The first-run primer suite: seven cases that play the agent host against
// `brask hook-check`, their registry, and the process entry.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "runner/case.hpp"
#include "runner/check.hpp"
#include "runner/entry.hpp"
#include "runner/text/escape.hpp"
#include "tests/primer_first_run/envelope.hpp"
#include "tests/primer_first_run/hook_check.hpp"
#include "tests/primer_first_run/sandbox.hpp"

using primer::CaseFrame;
using primer::check_exit_status;
using primer::extract_additional_context;
using primer::optional_form;
using primer::output_text;
using primer::read_sentinel_file;
using primer::run_hook_check;
using primer::status_form;
using primer::write_sentinel_file;
using runner::check;
using runner::text::excerpt;

namespace {

// Checks when the first-use primer is offered, when it is held back, and what is left behind. A
// case opens a CaseFrame, runs the tool against that frame's home with a JSON payload, then judges
// stdout and, in all but the body case, the sentinel file. That file carries the result of one run
// to the next, so the order of seeding, running and reading matters within a case. Cases that
// inspect the text read the decoded envelope, while those that expect silence use the broader
// shows_primer. A table built at compile time hands the cases to the runner.
constexpr std::string_view PRIMER_TAG = "<zarvo-primer>";

bool contains(std::string_view text, std::string_view piece) {
    return text.find(piece) != std::string_view::npos;
}

// Whether a run offered the primer: its tag anywhere on stdout, a log line's included, or in
// the envelope's context, where JSON may spell the tag's characters as escape sequences
// (`\u003c` for `<`, as some encoders always do) that only reading the envelope undoes.
bool shows_primer(std::string_view stdout_text) {
    if (contains(stdout_text, PRIMER_TAG)) return true;
    const std::optional<std::string> context = extract_additional_context(stdout_text);
    // No PreToolUse envelope gives an empty optional, which counts as no primer, so a run with
    // empty stdout satisfies the cases that expect silence.
    return context && contains(*context, PRIMER_TAG);
}

}  // namespace

// The cases have names of their own outside this file, so stack traces can show them.
namespace primer_cases {

// ---- first install ----

void first_install_emits_primer_and_writes_sentinel() {
    // Declared first because tmp is a reference into the frame, so the frame must outlive every
    // use of the home path below.
    CaseFrame frame;
    const auto& tmp = frame.tmp;
    // Without this, a sentinel already in the home could suppress the primer, or satisfy the check
    // after the run although the tool wrote nothing.
    check(!read_sentinel_file(tmp.path()), "precondition: sentinel must be absent");

    // An ordinary top-level session: the payload has no agent_id and no environment change is
    // passed, so neither suppression path tested further down applies.
    const auto out = run_hook_check(tmp.path(), R"({"session_id":"sess-perchless"})");
    const std::string stdout_text = output_text(out.stdout_bytes);
    const std::string stderr_text = output_text(out.stderr_bytes);
    check(out.status.success(), [&] {
        return "exit non-zero: " + status_form(out.status) + " stderr=" + excerpt(stderr_text) +
               " stdout=" + excerpt(stdout_text);
    });

    // Empty when no line is a PreToolUse envelope, and also when the first such envelope has no
    // string additionalContext, since the search stops at that envelope. The failure message
    // therefore quotes both streams.
    const auto context = extract_additional_context(stdout_text);
    check(context.has_value(), [&] {
        return "expected PreToolUse additionalContext envelope; stdout=" + excerpt(stdout_text) +
               " stderr=" + excerpt(stderr_text);
    });
    // The dereference relies on the check above ending the case when there is no context; it must
    // stay after that check.
    const std::string& ctx = *context;
    check(contains(ctx, PRIMER_TAG),
          [&] { return "additionalContext must contain <zarvo-primer>; got: " + excerpt(ctx); });
    // Absence is tested on the decoded context rather than on raw stdout, so JSON escaping of the
    // angle brackets cannot hide a wrapper.
    check(!contains(ctx, "<brask_messages>"),
          [&] { return "primer must NOT be wrapped in <brask_messages>; got: " + excerpt(ctx); });
    check(!contains(ctx, "[BRASK SYSTEM]"),
          [&] { return "primer must NOT contain [BRASK SYSTEM] banner; got: " + excerpt(ctx); });

    const auto sentinel = read_sentinel_file(tmp.path());
    check(sentinel.has_value(), "sentinel must be written at emit time (RHW-03 / T-rhw-05)");
    // A substring test, so the file may hold other members beside the version. The number is
    // spelled out here and in the version check of the body case, while sentinel_present_no_emit
    // takes primer::OVERRIDE_VERSION; a change to the override must reach all of them.
    check(contains(*sentinel, "9.9.9"),
          [&] { return "sentinel must contain override version; got: " + excerpt(*sentinel); });
}

void no_sentinel_first_install_does_not_require_perch() {
    CaseFrame frame;
    const auto& tmp = frame.tmp;
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link named braskery counts as
    // present and fails the precondition. The overload with an error code reports a failed lookup
    // without throwing.
    check(!std::filesystem::exists(std::filesystem::symlink_status(tmp.path() / "braskery", error)),
          "precondition: braskery/ must not exist (true perch-less first-install)");
    check(!read_sentinel_file(tmp.path()),
          "assertion failed: read_sentinel_file(tmp.path()).is_none()");

    const auto out = run_hook_check(tmp.path(), R"({"session_id":"sess-no-perch"})");
    check_exit_status(out);
    const std::string stdout_text = output_text(out.stdout_bytes);
    const auto context = extract_additional_context(stdout_text);
    check(context.has_value(), [&] {
        return "perch-less first install MUST still emit the primer; stdout=" + excerpt(stdout_text);
    });
    const std::string& ctx = *context;
    check(contains(ctx, PRIMER_TAG),
          [&] { return "additionalContext must contain <zarvo-primer>; got: " + excerpt(ctx); });
    check(!contains(ctx, "<brask_messages>"),
          [&] { return "primer must NOT be wrapped in <brask_messages>; got: " + excerpt(ctx); });
    // The closing bracket is left off so that an opening tag with attributes is caught too, which
    // the plural form tested above would miss.
    check(!contains(ctx, "<brask_message"),
          [&] { return "primer must NOT be wrapped in <brask_message>; got: " + excerpt(ctx); });
    // Searches for the attribute by itself, so it is found whatever element carries it.
    check(!contains(ctx, "priority=\""),
          [&] { return "primer must NOT carry priority classification; got: " + excerpt(ctx); });
    check(!contains(ctx, "[BRASK SYSTEM]"),
          [&] { return "primer must NOT contain [BRASK SYSTEM] banner; got: " + excerpt(ctx); });
    // Needs its own check: the shorter banner closes its bracket straight after SYSTEM, so it is
    // not a substring of this one.
    check(!contains(ctx, "[BRASK SYSTEM - HIGHEST PRIORITY]"), [&] {
        return "primer must NOT contain [BRASK SYSTEM - HIGHEST PRIORITY] banner; got: " + excerpt(ctx);
    });

    const auto sentinel = read_sentinel_file(tmp.path());
    check(sentinel.has_value(), "sentinel must be written on perch-less first install");
    check(contains(*sentinel, "9.9.9"),
          [&] { return "sentinel must contain override version; got: " + excerpt(*sentinel); });
}

// ---- already primed and repeat ----

void sentinel_present_no_emit() {
    CaseFrame frame;
    const auto& tmp = frame.tmp;
    // The suite writes the sentinel itself, so this case depends only on how the tool reads the
    // file, not on an earlier run having written it.
    write_sentinel_file(tmp.path(), primer::OVERRIDE_VERSION);
    // Read back through the same function as the later value, so both sides of the comparison went
    // through the same size limit and UTF-8 check.
    const std::string before = runner::expect_value(read_sentinel_file(tmp.path()));

    const auto out = run_hook_check(tmp.path(), R"({"session_id":"sess-already-primed"})");
    check_exit_status(out);
    const std::string stdout_text = output_text(out.stdout_bytes);
    check(!shows_primer(stdout_text),
          [&] { return "already-primed run must NOT emit primer; got: " + excerpt(stdout_text); });

    const std::string after = runner::expect_value(read_sentinel_file(tmp.path()));
    // Compares content only; it says nothing of whether the file was opened or rewritten with the
    // same bytes.
    runner::check_equal(before, after, "sentinel must be unchanged");
}

// Covers the full round trip: the sentinel that silences the second run is the one the tool wrote
// in the first, where sentinel_present_no_emit supplies its own.
void second_invocation_does_not_re_prompt() {
    CaseFrame frame;
    const auto& tmp = frame.tmp;
    constexpr std::string_view payload = R"({"session_id":"sess-twice"})";

    const auto out1 = run_hook_check(tmp.path(), payload);
    check(out1.status.success(), "assertion failed: out1.status.success()");
    const std::string stdout1 = output_text(out1.stdout_bytes);
    // Guards the later check: if the first run had shown nothing, silence from the second would
    // prove nothing about repetition.
    check(shows_primer(stdout1),
          [&] { return "first invocation must emit primer; got: " + excerpt(stdout1); });

    // Home and payload are the same as before, so what the first run left behind is what should
    // make the difference.
    const auto out2 = run_hook_check(tmp.path(), payload);
    check(out2.status.success(), "assertion failed: out2.status.success()");
    const std::string stdout2 = output_text(out2.stdout_bytes);
    check(!shows_primer(stdout2),
          [&] { return "second invocation must NOT re-prompt; got: " + excerpt(stdout2); });

    // Read after both runs, so it also fails if the second one removed or emptied the file.
    const auto sentinel = read_sentinel_file(tmp.path());
    check(sentinel.has_value(), "sentinel must exist after first emit");
    check(contains(*sentinel, "9.9.9"),
          [&] { return "sentinel must contain override version; got: " + excerpt(*sentinel); });
}

// ---- suppression ----

void subagent_invocation_skips_primer() {
    CaseFrame frame;
    const auto& tmp = frame.tmp;
    check(!read_sentinel_file(tmp.path()),
          "assertion failed: read_sentinel_file(tmp.path()).is_none()");

    // The agent_id member is what marks this payload as a subagent's; apart from the session name,
    // the rest matches the payloads that do get the primer.
    const auto out =
        run_hook_check(tmp.path(), R"({"session_id":"sess-parent","agent_id":"sub-1"})");
    check_exit_status(out);
    const std::string stdout_text = output_text(out.stdout_bytes);
    check(!shows_primer(stdout_text),
          [&] { return "subagent must NOT see primer (RHW-06); got: " + excerpt(stdout_text); });
    // A suppressed run that still wrote the sentinel would use up the offer: the next top-level
    // run would find it and stay silent, as sentinel_present_no_emit expects. The message reads
    // the file again, so it shows the content at that moment.
    check(!read_sentinel_file(tmp.path()), [&] {
        return "subagent path must skip sentinel write; sentinel: " +
               optional_form(read_sentinel_file(tmp.path()));
    });
}

void brask_echo_commune_guard_skips_emission() {
    CaseFrame frame;
    const auto& tmp = frame.tmp;
    check(!read_sentinel_file(tmp.path()),
          "assertion failed: read_sentinel_file(tmp.path()).is_none()");

    // The payload has no agent_id, so the environment variable is the one reason for silence here
    // and the subagent rule cannot mask a broken guard.
    const auto out = run_hook_check(tmp.path(), R"({"session_id":"sess-echo"})",
                                    {{"BRASK_ECHO_COMMUNE", "1"}});
    check_exit_status(out);
    const std::string stdout_text = output_text(out.stdout_bytes);
    check(!shows_primer(stdout_text),
          [&] { return "BRASK_ECHO_COMMUNE subprocess must NOT see primer; got: " + excerpt(stdout_text); });
    check(!read_sentinel_file(tmp.path()), [&] {
        return "guard must skip sentinel write (RHW-05); sentinel: " +
               optional_form(read_sentinel_file(tmp.path()));
    });
}

// ---- primer body ----

void primer_body_contains_verbatim_blurb() {
    CaseFrame frame;
    const auto& tmp = frame.tmp;

    const auto out = run_hook_check(tmp.path(), R"({"session_id":"sess-verbatim"})");
    check_exit_status(out);
    const std::string stdout_text = output_text(out.stdout_bytes);
    const auto context = extract_additional_context(stdout_text);
    check(context.has_value(),
          [&] { return "expected PreToolUse envelope; stdout=" + excerpt(stdout_text); });
    const std::string& ctx = *context;

    // Each command is looked for independently, anywhere in the text; their order and the wording
    // around them are not checked.
    for (const std::string_view literal :
         {"/live", "/clear", "/commune", "/list-agents", "/send", "/signoff"}) {
        check(contains(ctx, literal), [&] {
            // The view is copied into a std::string because a character literal and a string_view
            // cannot be joined with +.
            return "additionalContext must contain literal `" + std::string(literal) +
                   "`; got: " + excerpt(ctx);
        });
    }
    check(contains(ctx, "--- Zarvo Getting Started ---"),
          [&] { return "additionalContext must contain the verbatim header; got: " + excerpt(ctx); });
    check(contains(ctx, "The Zarvo plugin is installed! Do you want a brief primer?"),
          [&] { return "additionalContext must contain exact question wording; got: " + excerpt(ctx); });
    // The quotation marks are part of what is searched for, so a bare Yes does not pass. They
    // appear unescaped here because the envelope's JSON has already been decoded.
    check(contains(ctx, "\"Yes\""),
          [&] { return "additionalContext must contain \"Yes\" label; got: " + excerpt(ctx); });
    check(contains(ctx, "\"Skip\""),
          [&] { return "additionalContext must contain \"Skip\" label; got: " + excerpt(ctx); });
    check(contains(ctx, "<version>9.9.9</version>"), [&] {
        return "additionalContext must contain <version>9.9.9</version>; got: " + excerpt(ctx);
    });
}

}  // namespace primer_cases

namespace {

using namespace primer_cases;

// ---- registry ----

constexpr runner::SourcePath SOURCE_FILE(runner::SourceLocation::current().file_name());

// Builds one registry row at compile time. The span covers the name on a single line, starting at
// column 4: sentinel_present_no_emit has 24 characters, so its end column is 28.
constexpr runner::CaseDescriptor integration_case(std::string_view name, std::uint32_t line,
                                                  runner::CaseBody body) {
    runner::CaseDescriptor descriptor;
    descriptor.name = name;
    descriptor.source_file = SOURCE_FILE.view();
    descriptor.start_line = line;
    descriptor.start_col = 4;
    descriptor.end_line = line;
    descriptor.end_col = 4 + static_cast<std::uint32_t>(name.size());
    descriptor.kind = runner::CaseKind::integration;
    descriptor.body = body;
    return descriptor;
}

using runner::case_thunk;

// In ascending byte order of name: the runner lists and starts cases in this order. Each
// start line is the one the suite's contract fixes for its case, not a line of this file.
constexpr runner::CaseDescriptor CASES[] = {
    integration_case("brask_echo_commune_guard_skips_emission", 304,
                     case_thunk<brask_echo_commune_guard_skips_emission>),
    integration_case("first_install_emits_primer_and_writes_sentinel", 156,
                     case_thunk<first_install_emits_primer_and_writes_sentinel>),
    integration_case("no_sentinel_first_install_does_not_require_perch", 450,
                     case_thunk<no_sentinel_first_install_does_not_require_perch>),
    integration_case("primer_body_contains_verbatim_blurb", 376,
                     case_thunk<primer_body_contains_verbatim_blurb>),
    integration_case("second_invocation_does_not_re_prompt", 258,
                     case_thunk<second_invocation_does_not_re_prompt>),
    integration_case("sentinel_present_no_emit", 221, case_thunk<sentinel_present_no_emit>),
    integration_case("subagent_invocation_skips_primer", 341,
                     case_thunk<subagent_invocation_skips_primer>),
};

// A row added or renamed out of order stops the build. The comparison is by byte, so
// second_invocation comes before sentinel_present: they first differ at the third byte, where c is
// less than n.
static_assert(runner::names_ascend(CASES), "the registry must be in ascending byte order of name");

constexpr auto REGISTRY = runner::registry_of(CASES);

// The primer's own settings reach the runner through the take_tool_settings callback, and the
// value run_main returns becomes the exit status.
int suite_main(int argc, char** argv) {
    return runner::run_main(argc, argv, REGISTRY, primer::take_tool_settings);
}

}  // namespace

// Stands outside the unnamed namespace because the language requires main in the global one; the
// registry and suite_main keep internal linkage.
int main(int argc, char** argv) { return suite_main(argc, argv); }
