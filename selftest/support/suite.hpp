// Running the built suite as a child process, alone: nothing from the selftest's own
// environment steers it, the tool or its report, and it has a temporary directory of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "support/child.hpp"

namespace selftest {

// The seven case names in the order the suite lists them and a one-worker run reports them.
extern const std::vector<std::string_view> CASE_NAMES;

// What one suite run left behind.
struct SuiteRun {
    ChildRun child;
    std::vector<std::string> left_in_tmp;  // entries left in its temporary directory
};

// Runs the suite at `suite` with a fresh private temporary directory and one worker (so the
// report's order is fixed), every PRIMER_ variable, FAULT_TOOL and BRASK_ECHO_COMMUNE removed,
// then the given changes. With a stdout limit the suite's report pipe is closed once that
// many bytes came, as a reader that stops early would.
SuiteRun run_suite(const std::filesystem::path& suite, const std::vector<std::string>& args,
                   const std::vector<platform::EnvChange>& changes = {},
                   std::optional<std::size_t> stdout_limit = std::nullopt);

// The same with the suite built beside the selftest.
SuiteRun run_built_suite(const std::vector<std::string>& args,
                         const std::vector<platform::EnvChange>& changes = {},
                         std::optional<std::size_t> stdout_limit = std::nullopt);

// The fault tool as the suite's brask, with these faults.
std::vector<platform::EnvChange> fault_env(std::string_view faults);

// Every process id the fault tool recorded in its pid file.
std::vector<std::uint64_t> recorded_pids(const std::filesystem::path& file);

// The change that allows `-Z unstable-options`.
extern const platform::EnvChange UNSTABLE_OPTIONS;

// The changes, then more.
std::vector<platform::EnvChange> with(std::vector<platform::EnvChange> changes,
                                      const std::vector<platform::EnvChange>& more);

// The run ended with the exit status, not by a signal, wrote exactly stderr_text on stderr, and
// left nothing in its temporary directory.
void expect_ended(const SuiteRun& run, std::uint32_t status, std::string_view stderr_text = "");

// The same, and its report, normalised, is exactly this.
void expect_run(const SuiteRun& run, std::string_view report, std::uint32_t status,
                std::string_view stderr_text = "");

}  // namespace selftest
