// Running the programs the build puts beside the selftest executable.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace selftest {

// How a child ended and every byte it wrote.
struct ChildRun {
    platform::ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// The path of the program `name` built beside the selftest executable, with this OS's suffix.
std::filesystem::path built_program(std::string_view name);

// Runs program with args, this process's environment plus the changes and an empty stdin, and
// waits for it; throws std::system_error when it cannot be started or does not end in time.
// With a stdout limit our end of its stdout closes once that many bytes came.
ChildRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::vector<platform::EnvChange>& env_changes,
                     std::optional<std::size_t> stdout_limit = std::nullopt);

}  // namespace selftest
