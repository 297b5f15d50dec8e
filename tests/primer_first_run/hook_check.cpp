/*
 * Runs the tool once per call and turns the finished child into a verdict. Settings are read from
 * the environment once into a shared optional, which the shorter overload of the run reads, so
 * that store must come before its first use. A run then locates the tool, builds the request,
 * waits for the child, keeps evidence and judges, in that order.
 */
#include "tests/primer_first_run/hook_check.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/process.hpp"
#include "runner/check.hpp"
#include "runner/settings.hpp"
#include "tests/primer_first_run/evidence.hpp"

namespace primer {
namespace {

// Written once on the main thread before the cases' threads start, then only read.
std::optional<ToolSettings> RUN_TOOL_SETTINGS;

}  // namespace

void take_tool_settings() {
    std::optional<std::chrono::milliseconds> limit;
    std::uint64_t bytes = 0;
    // One statement each, so a bad setting is reported at a place of its own.
    limit = timeout_of(runner::process_setting).value_or_fail();
    bytes = output_max_bytes_of(runner::process_setting).value_or_fail();
    // Stored only after both values were read, so a bad setting leaves no half-filled settings
    // behind.
    RUN_TOOL_SETTINGS = tool_settings_with(runner::process_setting, limit, bytes);
}

const ToolSettings& run_tool_settings(runner::SourceLocation where) {
    if (!RUN_TOOL_SETTINGS)
        runner::internal_error("the tool settings are read before the run's cases start", where);
    return *RUN_TOOL_SETTINGS;
}

ToolRun run_hook_check(const ToolSettings& settings, const std::filesystem::path& home,
                       std::string_view payload, const ExtraEnv& extra_env, runner::SourceLocation where) {
    const std::filesystem::path tool = locate_tool(settings, where);
    const platform::ChildSpec request = hook_check_command(settings, tool, home, payload, extra_env);
    platform::ChildResult child;
    // The clock starts after the tool is located and the request built, so the wall time covers
    // the child alone.
    const auto started = std::chrono::steady_clock::now();
    if (const std::error_code error = platform::run_child(request, child)) fail_unrun(request, error, where);
    // Evidence comes before the verdict: judging can fail the case, and it takes the child's
    // result by move.
    keep_run_evidence(request, child, std::chrono::steady_clock::now() - started);
    return judge_tool_run(settings, std::move(child), where);
}

ToolRun run_hook_check(const std::filesystem::path& home, std::string_view payload, const ExtraEnv& extra_env,
                       runner::SourceLocation where) {
    return run_hook_check(run_tool_settings(where), home, payload, extra_env, where);
}

}  // namespace primer
