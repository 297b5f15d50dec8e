// Finding the tool under test, afresh for each run.
#pragma once

#include <filesystem>

#include "runner/source_location.hpp"
#include "tests/primer_first_run/tool_settings.hpp"

namespace primer {

// Where the tool under test is, as an absolute path: the settings' PRIMER_BIN_brask (taken
// relative to the working directory when it is not absolute), else `brask` beside the suite.
// Fails the case when neither exists or the path is not a regular file.
std::filesystem::path locate_tool(const ToolSettings& settings,
                                  runner::SourceLocation where = runner::SourceLocation::current());

}  // namespace primer
