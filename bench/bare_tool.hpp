// The floor of one tool run: posix_spawn, three pipes, one poll loop and waitpid, with
// none of the project's own process code. Linux only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace bare {

// What one run left: the raw wait status and both outputs whole.
struct ToolOutput {
    int wait_status = 0;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// A new private directory in TMPDIR (else /tmp), removed with its contents when dropped.
class FreshHome {
public:
    // Leaves path() empty when the directory cannot be made; errno says why.
    FreshHome();
    ~FreshHome();
    FreshHome(const FreshHome&) = delete;
    FreshHome& operator=(const FreshHome&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The environment the suite gives the tool: this process's own, with home as home, state
// root and plugin root, version 9.9.9, the trampoline guard, none of the tool's session
// variables, and BRASK_ECHO_COMMUNE=1 when echo is set.
std::vector<std::string> tool_environment(const std::string& home, bool echo);

// Runs `tool hook-check` with env, writes input to its stdin, reads both outputs to the end
// and waits for it. Fails only when the tool cannot be started or waited for.
std::error_code run_hook_check(const std::string& tool, const std::vector<std::string>& env,
                               std::string_view input, ToolOutput& out);

// Tells whether the run ended with exit status 0.
bool succeeded(const ToolOutput& out);

}  // namespace bare
