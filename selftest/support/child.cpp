/*
 * Starts a program from the running executable's own directory and turns what happened into a
 * ChildRun or an exception. built_program gives the path, and run_program hands it to the platform
 * layer with a fixed time limit. A failing exit status is not an exception; the caller judges it
 * from the result.
 */
#include "support/child.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "platform/environment.hpp"
#include "platform/path.hpp"
#include "platform/testing.hpp"

namespace selftest {
namespace {

// Far beyond any healthy run; it only turns a hung child into a failure instead of a hung test.
constexpr std::chrono::minutes RUN_LIMIT{2};

}  // namespace

std::filesystem::path built_program(std::string_view name) {
    std::error_code error;
    const std::filesystem::path self = platform::current_executable(error);
    if (error) throw std::system_error(error, "finding the selftest executable");
    // With the executable at /out/selftest, the name fault_tool gives /out/fault_tool plus the
    // suffix.
    return self.parent_path() / (std::string(name) + std::string(platform::executable_suffix()));
}

ChildRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::vector<platform::EnvChange>& env_changes,
                     std::optional<std::size_t> stdout_limit) {
    platform::ChildSpec request;
    request.program = program;
    request.args = args;
    request.env_changes = env_changes;
    request.timeout = RUN_LIMIT;
    platform::ChildResult result;
    if (const std::error_code error = platform::run_child_reading_at_most(request, stdout_limit, result)) {
        throw std::system_error(error, "running " + platform::utf8_of(program));
    }
    // A timeout comes as a flag in the result, not as an error code, so without this check a hung
    // child would pass for one that ended.
    if (result.timed_out) {
        throw std::system_error(std::make_error_code(std::errc::timed_out),
                                platform::utf8_of(program) + " was still running after two minutes");
    }
    return ChildRun{result.status, std::move(result.stdout_bytes), std::move(result.stderr_bytes)};
}

}  // namespace selftest
