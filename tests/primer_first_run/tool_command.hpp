// The command line, environment and bounds of one `brask hook-check` run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "tests/primer_first_run/tool_settings.hpp"

namespace primer {

using ExtraEnv = std::vector<std::pair<std::string, std::string>>;

// The request for one run of the tool found at tool: `hook-check` (behind the settings'
// runner command, when one is set), home as its home, state root and plugin root, the
// payload as its whole standard input, the extra variables on top, the settings' bounds
// and the running case's stop.
platform::ChildSpec hook_check_command(const ToolSettings& settings, const std::filesystem::path& tool,
                                       const std::filesystem::path& home, std::string_view payload,
                                       const ExtraEnv& extra_env);

}  // namespace primer
