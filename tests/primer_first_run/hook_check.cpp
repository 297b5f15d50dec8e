#include "tests/primer_first_run/hook_check.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/environment.hpp"
#include "platform/path.hpp"
#include "runner/check.hpp"
#include "runner/settings.hpp"
#include "runner/stop.hpp"
#include "runner/text/escape.hpp"
#include "runner/text/numbers.hpp"
#include "runner/text/utf8.hpp"
#include "tests/primer_first_run/evidence.hpp"
#include "tests/primer_first_run/sandbox.hpp"

namespace primer {
namespace {

constexpr std::string_view TOOL_NAME = "brask";
constexpr std::string_view BIN_PREFIX = "PRIMER_BIN_";
constexpr std::string_view RUNNER_VARIABLE = "PRIMER_TOOL_RUNNER";

// Says where the tool was looked for (when the suite's own folder is known) and which
// PRIMER_BIN_* variables exist, so a misspelt tool name is easy to spot.
std::string missing_tool_message(const std::filesystem::path* looked_at) {
    std::string names;
    for (const auto& [name, value] : platform::environment()) {
        if (name.size() <= BIN_PREFIX.size() || !name.starts_with(BIN_PREFIX)) continue;
        if (!names.empty()) names += ", ";
        // Appended piece by piece: g++ 12 at -O3 misreads "\"" + text + "\"" as an overlapping copy.
        names += '"';
        names += std::string_view(name).substr(BIN_PREFIX.size());
        names += '"';
    }
    std::string message = "environment variable `";
    message += BIN_PREFIX;
    message += TOOL_NAME;
    message += "` is not set and no `";
    message += TOOL_NAME;
    message += "` was built beside this suite";
    if (looked_at)
        message += " (no file at " + runner::text::quoted_form(platform::utf8_of(*looked_at)) + ")";
    message += "\nhelp: ";
    if (names.empty()) {
        message +=
            "`PRIMER_BIN_*` variables are set by the build only for integration-test "
            "executables";
    } else {
        message += "variables are set for these names: " + names;
    }
    return message;
}

std::vector<std::string> split_at_spaces(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t space = text.find(' '); space != std::string_view::npos; space = text.find(' ', start)) {
        pieces.emplace_back(text.substr(start, space - start));
        start = space + 1;
    }
    pieces.emplace_back(text.substr(start));
    return pieces;
}

// What a failure message shows of the tool's two outputs.
std::string outputs_shown(const platform::ChildResult& child) {
    return "stdout=" + runner::text::lossy_excerpt(child.stdout_bytes) +
           " stderr=" + runner::text::lossy_excerpt(child.stderr_bytes);
}

// The folder a tool beside this suite would be in, or the error that kept it from being
// found. It stays the same for the whole process, so it is looked up once.
struct SuiteFolder {
    std::filesystem::path path;
    std::error_code error;
};

const SuiteFolder& suite_folder() {
    static const SuiteFolder folder = [] {
        SuiteFolder found;
        found.path = platform::current_executable(found.error).parent_path();
        if (found.path.filename() == "deps") found.path = found.path.parent_path();
        return found;
    }();
    return folder;
}

}  // namespace

runner::SettingResult<std::optional<std::chrono::milliseconds>> tool_timeout(runner::SourceLocation where) {
    // Read whole: a byte that is not text makes the value no number, not an unset one.
    const std::optional<std::string> value = runner::process_setting(TOOL_TIMEOUT_SETTING);
    // Set but empty is no bound, as unset is: a shell line `PRIMER_TOOL_TIMEOUT= cmd` means
    // "no limit", not a bad value.
    if (!value || value->empty()) return std::optional<std::chrono::milliseconds>();
    std::uint32_t seconds = 0;
    const char* end = value->data() + value->size();
    const auto [stop, error] = std::from_chars(value->data(), end, seconds);
    if (error != std::errc{} || stop != end || seconds == 0) {
        // Digits alone that do not fit are a count, only too large a one.
        const bool too_large = error == std::errc::result_out_of_range && stop == end;
        return runner::SettingFailure{std::string(TOOL_TIMEOUT_SETTING) + " is `" +
                                          runner::text::bytes_shown(*value) +
                                          "`, should be a positive whole number of seconds" +
                                          (too_large ? " up to " + std::to_string(UINT32_MAX) + "." : "."),
                                      where};
    }
    return std::optional<std::chrono::milliseconds>(std::chrono::seconds(seconds));
}

runner::SettingResult<std::uint64_t> tool_output_max_bytes(runner::SourceLocation where) {
    const runner::SettingResult<std::optional<std::uint64_t>> bytes =
        runner::byte_setting(runner::process_setting, TOOL_OUTPUT_MAX_SETTING, where);
    if (const runner::SettingFailure* failure = bytes.failure()) return *failure;
    return bytes.value().value_or(DEFAULT_TOOL_OUTPUT_MAX_BYTES);
}

void check_settings() {
    (void)tool_timeout().value_or_fail();
    (void)tool_output_max_bytes().value_or_fail();
}

std::filesystem::path locate_tool(runner::SourceLocation where) {
    std::filesystem::path tool;
    std::string origin;  // where the path came from, as the failure message names it
    // What the path names, looked at once for both checks below.
    std::filesystem::file_status status;
    std::error_code error;
    const std::string variable = std::string(BIN_PREFIX) + std::string(TOOL_NAME);
    // The path is the bytes given, whatever their encoding: dropped for not being text, it
    // would have the stand-in judged in the named tool's place.
    if (const std::optional<std::string> value = runner::process_setting(variable)) {
        origin = variable + " is " + runner::text::quoted_form(*value);
        tool = platform::path_from_utf8(*value);
        // Made absolute here, so the file checked below is the file started: a bare name must
        // never become a search that finds some other program of that name.
        if (!tool.empty() && !tool.is_absolute()) {
            tool = std::filesystem::absolute(tool, error);
            if (error) {
                runner::fail_unexpected(
                    "finding " + runner::text::quoted_form(*value) + " in the working directory", error,
                    where);
            }
        }
        status = std::filesystem::status(tool, error);
    } else {
        const SuiteFolder& folder = suite_folder();
        tool = folder.path / (std::string(TOOL_NAME) + std::string(platform::executable_suffix()));
        error = folder.error;
        if (!error) status = std::filesystem::status(tool, error);
        if (error || !std::filesystem::exists(status)) {
            runner::fail(missing_tool_message(folder.error ? nullptr : &tool), where);
        }
        origin = "the " + std::string(TOOL_NAME) + " beside the suite";
    }
    if (!std::filesystem::is_regular_file(status)) {
        // The file looked at, whatever the working directory, and what chose it.
        runner::fail("brask binary must be built: no regular file at " +
                         runner::text::quoted_form(platform::utf8_of(tool)) + " (" + origin + ")",
                     where);
    }
    return tool;
}

RunResult run_hook_check(const std::filesystem::path& home, std::string_view payload,
                         const ExtraEnv& extra_env, runner::SourceLocation where) {
    const std::filesystem::path tool = locate_tool(where);
    const std::optional<std::chrono::milliseconds> timeout = tool_timeout(where).value_or_fail();
    const std::uint64_t output_max_bytes = tool_output_max_bytes(where).value_or_fail();

    platform::ChildSpec request;
    const std::optional<std::string> wrapper = runner::process_setting(RUNNER_VARIABLE);
    if (wrapper && !wrapper->empty()) {
        std::vector<std::string> pieces = split_at_spaces(*wrapper);
        // The wrapper is a command such as `valgrind`, found as a shell would find it.
        request.program = platform::path_from_utf8(pieces.front());
        request.search_path = true;
        request.args.assign(pieces.begin() + 1, pieces.end());
        request.args.push_back(platform::utf8_of(tool));
    } else {
        request.program = tool;
    }
    request.args.emplace_back("hook-check");

    const std::string home_text = platform::utf8_of(home);
    request.env_changes = {
        {"ZARVO_HOME", home_text},
        {"CLAUDE_PLUGIN_ROOT", home_text},
        {"HOME", home_text},
        {"USERPROFILE", home_text},
        {"ZARVO_OVERRIDE_PKG_VERSION", std::string(OVERRIDE_VERSION)},
        {"ZARVO_TRAMPOLINE_GUARD", "1"},
        {"BRASK_ECHO_COMMUNE", std::nullopt},
        {"BRASK_SESSION_ID", std::nullopt},
        {"BRASK_HANDOFF_CHILD", std::nullopt},
        {"BRASK_SKIP_RESUME", std::nullopt},
    };
    request.stdin_bytes = payload;
    for (const auto& [name, value] : extra_env) request.env_changes.push_back({name, value});
    request.timeout = timeout;
    // With a bound on the run, nothing the tool starts may outlive it either.
    request.end_leftovers = timeout.has_value();
    request.output_limit = static_cast<std::size_t>(std::min<std::uint64_t>(output_max_bytes, SIZE_MAX));
    request.stop = runner::case_stop();

    platform::ChildResult child;
    const auto started = std::chrono::steady_clock::now();
    if (const std::error_code error = platform::run_child(request, child)) {
        // The run is stopping: the tool was ended (or never started) for that, not for a fault.
        if (error == std::errc::interrupted && request.stop.stop_requested()) runner::abandon_case();
        // What could not be run, as it was given: the runner's command by its name on PATH.
        std::string program = runner::text::quoted_form(platform::utf8_of(request.program));
        if (request.search_path) program += " (" + std::string(RUNNER_VARIABLE) + ")";
        runner::fail(
            "brask hook-check subprocess failed to spawn: " + program + ": " + runner::error_text(error),
            where);
    }
    keep_run_evidence(request, child, std::chrono::steady_clock::now() - started);
    if (child.timed_out) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*timeout).count();
        const std::string_view what =
            child.output_held ? "brask hook-check exited, but a process it started still held its output "
                                "open after "
                              : "brask hook-check was still running after ";
        runner::fail(std::string(what) +
                         runner::text::count_phrase(static_cast<std::uint64_t>(seconds), "second") + " (" +
                         std::string(TOOL_TIMEOUT_SETTING) + ") and was stopped; " + outputs_shown(child),
                     where);
    }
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
        if (runner::text::decoded_size(*bytes) <= output_max_bytes) continue;
        runner::fail("the " + std::string(stream) + " of brask hook-check takes more than " +
                         runner::text::count_phrase(output_max_bytes, "byte") +
                         " as text, each ill-formed sequence read as U+FFFD (" +
                         std::string(TOOL_OUTPUT_MAX_SETTING) + "); " + outputs_shown(child),
                     where);
    }
    return RunResult{child.status, std::move(child.stdout_bytes), std::move(child.stderr_bytes)};
}

std::string status_form(const platform::ExitStatus& status) { return platform::describe(status); }

void check_exit_status(const RunResult& run, runner::SourceLocation where) {
    runner::check(
        run.status.success(), [&] { return "exit non-zero: " + status_form(run.status); }, where);
}

}  // namespace primer
