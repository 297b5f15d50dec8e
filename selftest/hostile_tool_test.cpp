// Tools that misbehave beyond the contract: huge or binary output, deep JSON, death by a
// signal, a process left holding the output open. The suite must judge them, end, and
// leave no case home behind.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/child.hpp"

namespace {

struct Hostile {
    const char* faults;
    std::vector<std::string> args;  // filters, to keep the costly rows to one case
    const char* timeout;            // PRIMER_TOOL_TIMEOUT, or nullptr for none
    bool passes;
    const char* message;            // in the report when it fails
};

std::string text_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

TEST(HostileTools, AreJudgedAndCleanedUp) {
    const Hostile rows[] = {
        {"flood_stdout=104857600", {"--exact", "first_install_emits_primer_and_writes_sentinel"},
         nullptr, true, ""},
        {"flood_stderr=104857600", {"--exact", "primer_body_contains_verbatim_blurb"}, nullptr,
         true, ""},
        {"nested_json=200000", {}, nullptr, true, ""},
        {"garbage", {}, nullptr, true, ""},
        {"kill_self", {"--exact", "sentinel_present_no_emit"}, nullptr, false, "exit non-zero: "},
        {"daemon", {"--exact", "subagent_invocation_skips_primer"}, "1", false,
         "brask hook-check was still running after 1 second (PRIMER_TOOL_TIMEOUT) and was "
         "stopped; stdout="},
    };
    for (const Hostile& row : rows) {
        SCOPED_TRACE(row.faults);
        selftest::ScratchDirectory tmp;
        std::vector<platform::EnvChange> env = {
            {"PRIMER_BIN_brask", text_of(selftest::built_program("fault_tool"))},
            {"FAULT_TOOL", row.faults},
            {"PRIMER_TOOL_RUNNER", std::nullopt},
            {"PRIMER_TEST_THREADS", "1"},
            {"PRIMER_TOOL_TIMEOUT",
             row.timeout ? std::optional<std::string>(row.timeout) : std::nullopt},
        };
        for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.push_back({name, tmp.text()});
        const selftest::ChildRun run =
            selftest::run_program(selftest::built_program("primer_first_run"), row.args, env);

        const std::string& report = run.stdout_bytes;
        EXPECT_EQ(run.status.code, row.passes ? 0u : 101u) << report;
        EXPECT_NE(report.find(row.passes ? "\ntest result: ok." : "\ntest result: FAILED."),
                  std::string::npos)
            << report;
        if (!row.passes) {
            EXPECT_NE(report.find(row.message), std::string::npos) << report;
        }
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
    }
}

}  // namespace
