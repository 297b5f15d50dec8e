/*
 * Builds the request for one tool run without starting anything. The program and its arguments
 * come first, with or without a wrapper command, then the environment changes, standard input and
 * bounds. The result depends on the arguments and on the calling case, whose stop is put into the
 * request.
 */
#include "tests/primer_first_run/tool_command.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/path.hpp"
#include "runner/stop.hpp"
#include "tests/primer_first_run/sandbox.hpp"

namespace primer {
namespace {

std::vector<std::string> split_at_spaces(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Splits at every single space, with no quoting: "a  b" with two spaces gives "a", "" and "b".
    // The piece after the last space is added below the loop, so even an empty text yields one
    // piece and the caller may take the front.
    for (std::size_t space = text.find(' '); space != std::string_view::npos; space = text.find(' ', start)) {
        pieces.emplace_back(text.substr(start, space - start));
        start = space + 1;
    }
    pieces.emplace_back(text.substr(start));
    return pieces;
}

}  // namespace

platform::ChildSpec hook_check_command(const ToolSettings& settings, const std::filesystem::path& tool,
                                       const std::filesystem::path& home, std::string_view payload,
                                       const ExtraEnv& extra_env) {
    platform::ChildSpec request;
    if (settings.runner && !settings.runner->empty()) {
        std::vector<std::string> pieces = split_at_spaces(*settings.runner);
        // The wrapper is a command such as `valgrind`, found as a shell would find it.
        request.program = platform::path_from_utf8(pieces.front());
        request.search_path = true;
        request.args.assign(pieces.begin() + 1, pieces.end());
        // The tool follows the wrapper's own arguments: "valgrind -q" runs valgrind with -q, the
        // tool's path and hook-check.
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
    request.timeout = settings.timeout;
    // With a bound on the run, nothing the tool starts may outlive it either.
    request.end_leftovers = settings.timeout.has_value();
    // Compared in 64 bits before narrowing: where size_t has 32 bits, a cap of 5368709120 becomes
    // 4294967295 instead of wrapping to 1073741824.
    request.output_limit =
        static_cast<std::size_t>(std::min<std::uint64_t>(settings.output_max_bytes, SIZE_MAX));
    request.stop = runner::case_stop();
    return request;
}

}  // namespace primer
