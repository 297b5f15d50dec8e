/*
 * Turns the outcome of running the tool under test into a ToolRun or a failed case. A run that
 * could not be started goes to fail_unrun, which never returns. A finished one goes through
 * judge_tool_run: timeout first, then the cap on raw output, then the cap on the output as decoded
 * text. The exit status is passed on unjudged, so a non-zero exit fails the case only through
 * check_exit_status.
 */
#include "tests/primer_first_run/tool_verdict.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/path.hpp"
#include "runner/check.hpp"
#include "runner/stop.hpp"
#include "runner/text/escape.hpp"
#include "runner/text/numbers.hpp"
#include "runner/text/utf8.hpp"

namespace primer {
namespace {

// What a failure message shows of the tool's two outputs.
std::string outputs_shown(const platform::ChildResult& child) {
    return "stdout=" + runner::text::lossy_excerpt(child.stdout_bytes) +
           " stderr=" + runner::text::lossy_excerpt(child.stderr_bytes);
}

}  // namespace

// An interrupted error counts as a stop only when the request's own stop was also requested;
// otherwise it is reported as a failure to start.
void fail_unrun(const platform::ChildSpec& request, std::error_code error, runner::SourceLocation where) {
    // The run is stopping: the tool was ended (or never started) for that, not for a fault.
    if (error == std::errc::interrupted && request.stop.stop_requested()) runner::abandon_case();
    // What could not be run, as it was given: the runner's command by its name on PATH.
    std::string program = runner::text::quoted_form(platform::utf8_of(request.program));
    if (request.search_path) program += " (" + std::string(RUNNER_VARIABLE) + ")";
    runner::fail("brask hook-check subprocess failed to spawn: " + program + ": " + runner::error_text(error),
                 where);
}

ToolRun judge_tool_run(const ToolSettings& settings, platform::ChildResult child,
                       runner::SourceLocation where) {
    // runner::fail does not return, so the order decides the message: a run that both timed out
    // and went over the limit is reported as a timeout.
    if (child.timed_out) {
        // The timeout is dereferenced unchecked, so child must come from a run bounded by these
        // same settings. A setting of `90` is held as 90000 ms and shown as 90 seconds; a part
        // second would be cut off.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*settings.timeout).count();
        const std::string_view what =
            child.output_held ? "brask hook-check exited, but a process it started still held its output "
                                "open after "
                              : "brask hook-check was still running after ";
        runner::fail(std::string(what) +
                         runner::text::count_phrase(static_cast<std::uint64_t>(seconds), "second") + " (" +
                         std::string(TOOL_TIMEOUT_SETTING) + ") and was stopped; " + outputs_shown(child),
                     where);
    }
    const std::uint64_t output_max_bytes = settings.output_max_bytes;
    if (child.over_limit) {
        const std::string_view stream =
            child.over_limit == platform::ChildOutput::standard_output ? "stdout" : "stderr";
        runner::fail("brask hook-check wrote more than " +
                         runner::text::count_phrase(output_max_bytes, "byte") + " to its " +
                         std::string(stream) + " (" + std::string(TOOL_OUTPUT_MAX_SETTING) +
                         ") and was stopped; " + outputs_shown(child),
                     where);
    }
    // Ill-formed bytes grow threefold as the case reads them as text; the cap holds there too.
    for (const auto& [stream, bytes] :
         {std::pair{"stdout", &child.stdout_bytes}, std::pair{"stderr", &child.stderr_bytes}}) {
        // Output exactly at the cap passes. With a cap of 10, four lone 0xFF bytes pass as raw
        // output but decode to 12 bytes, three for each U+FFFD, and fail here.
        if (runner::text::decoded_size(*bytes) <= output_max_bytes) continue;
        runner::fail("the " + std::string(stream) + " of brask hook-check takes more than " +
                         runner::text::count_phrase(output_max_bytes, "byte") +
                         " as text, each ill-formed sequence read as U+FFFD (" +
                         std::string(TOOL_OUTPUT_MAX_SETTING) + "); " + outputs_shown(child),
                     where);
    }
    return ToolRun{child.status, std::move(child.stdout_bytes), std::move(child.stderr_bytes)};
}

std::string status_form(const platform::ExitStatus& status) { return platform::describe(status); }

void check_exit_status(const ToolRun& run, runner::SourceLocation where) {
    // The message is a lambda, so status_form does not run before the check is called.
    runner::check(
        run.status.success(), [&] { return "exit non-zero: " + status_form(run.status); }, where);
}

}  // namespace primer
