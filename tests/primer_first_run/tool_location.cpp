#include "tests/primer_first_run/tool_location.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/path.hpp"
#include "runner/check.hpp"
#include "runner/text/escape.hpp"

namespace primer {
namespace {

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

std::filesystem::path locate_tool(const ToolSettings& settings, runner::SourceLocation where) {
    std::filesystem::path tool;
    std::string origin;  // where the path came from, as the failure message names it
    // What the path names, looked at once for both checks below.
    std::filesystem::file_status status;
    std::error_code error;
    if (const std::optional<std::string>& value = settings.tool_path) {
        origin = std::string(TOOL_VARIABLE) + " is " + runner::text::quoted_form(*value);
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

}  // namespace primer
