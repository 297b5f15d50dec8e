/*
 * Runs the suite as a child in a controlled environment and checks how it ended. run_suite turns
 * the defaults and the caller's changes into one list, passes it to run_program and notes what
 * stayed in the scratch directory. The expect functions compare the resulting SuiteRun with what a
 * test wants, while fault_env and with build change lists to pass in.
 */
#include "support/suite.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "platform/path.hpp"
#include "support/normalised_report.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_directory.hpp"

namespace selftest {

const std::vector<std::string_view> CASE_NAMES = {
    "brask_echo_commune_guard_skips_emission",
    "first_install_emits_primer_and_writes_sentinel",
    "no_sentinel_first_install_does_not_require_perch",
    "primer_body_contains_verbatim_blurb",
    "second_invocation_does_not_re_prompt",
    "sentinel_present_no_emit",
    "subagent_invocation_skips_primer",
};

SuiteRun run_suite(const std::filesystem::path& suite, const std::vector<std::string>& args,
                   const std::vector<platform::EnvChange>& changes,
                   std::optional<std::size_t> stdout_limit) {
    std::vector<platform::EnvChange> env;
    // A removal needs the exact name, so the current environment is searched for the prefix.
    for (const auto& [name, value] : platform::environment()) {
        if (name.starts_with("PRIMER_")) env.push_back({name, std::nullopt});
    }
    for (const char* name : {"FAULT_TOOL", "BRASK_ECHO_COMMUNE"}) env.push_back({name, std::nullopt});
    env.push_back({"PRIMER_TEST_THREADS", "1"});
    ScratchDirectory tmp;
    const std::vector<platform::EnvChange> tmp_changes = temporary_directory_changes(tmp.text());
    env.insert(env.end(), tmp_changes.begin(), tmp_changes.end());
    // The caller's changes go last, so a PRIMER_ variable from fault_env comes after the removal
    // of that same name.
    env.insert(env.end(), changes.begin(), changes.end());
    SuiteRun run{run_program(suite, args, env, stdout_limit), {}};
    // Must be read before returning, because tmp's destructor removes the directory.
    run.left_in_tmp = tmp.entries();
    return run;
}

SuiteRun run_built_suite(const std::vector<std::string>& args,
                         const std::vector<platform::EnvChange>& changes,
                         std::optional<std::size_t> stdout_limit) {
    return run_suite(built_program("primer_first_run"), args, changes, stdout_limit);
}

std::vector<platform::EnvChange> fault_env(std::string_view faults) {
    return {{"PRIMER_BIN_brask", platform::utf8_of(built_program("fault_tool"))},
            {"FAULT_TOOL", std::string(faults)}};
}

const platform::EnvChange UNSTABLE_OPTIONS = {"PRIMER_TEST_UNSTABLE", "1"};

std::vector<platform::EnvChange> with(std::vector<platform::EnvChange> changes,
                                      const std::vector<platform::EnvChange>& more) {
    changes.insert(changes.end(), more.begin(), more.end());
    return changes;
}

void expect_ended(const SuiteRun& run, std::uint32_t status, std::string_view stderr_text) {
    // EXPECT rather than ASSERT lets one failing run show each mismatch, not just the first.
    EXPECT_EQ(run.child.stderr_bytes, stderr_text);
    EXPECT_EQ(run.child.status.signal, 0);
    EXPECT_EQ(run.child.status.code, status);
    EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
}

void expect_run(const SuiteRun& run, std::string_view report, std::uint32_t status,
                std::string_view stderr_text) {
    // The expected report must already hold the placeholders: "finished in 0.03s" is compared as
    // "finished in Ns".
    EXPECT_EQ(normalised_report(run.child.stdout_bytes), report);
    expect_ended(run, status, stderr_text);
}

std::vector<std::uint64_t> recorded_pids(const std::filesystem::path& file) {
    std::vector<std::uint64_t> pids;
    std::ifstream in(file);
    // Reading stops at the end or at the first text that is no number, and a file that cannot be
    // opened gives an empty list.
    for (std::uint64_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
}

}  // namespace selftest
