// The evidence a run keeps of its failed cases with PRIMER_EVIDENCE_DIR: the built suite run
// against the fault tool, and what it left in the evidence directory read back.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"
#include "platform/testing.hpp"
#include "support/files.hpp"
#include "support/normalised_report.hpp"
#include "support/scratch_directory.hpp"
#include "support/suite.hpp"
#include "support/working_directory.hpp"
#include "tests/primer_first_run/evidence.hpp"

namespace {

namespace fs = std::filesystem;
using selftest::names_in;
using selftest::read_file;
using selftest::with;
using selftest::write_file;

// A path as a warning quotes it: between double quotes, a backslash (Windows' separator) doubled.
std::string quoted(const fs::path& path) {
    std::string text = "\"";
    for (const char c : platform::utf8_of(path)) text += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return text + "\"";
}

constexpr const char* PASSING = "first_install_emits_primer_and_writes_sentinel";
constexpr const char* FAILING = "sentinel_present_no_emit";

// The one failing case's folder holds both runs' worth of nothing but its own: run 1's bytes
// and metadata, the home as the tool left it, and the failure report the report shows.
void expect_failing_folder(const fs::path& folder, const std::string& report) {
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"failure.txt", "home", "run-1.json", "run-1.stderr",
                                                          "run-1.stdin", "run-1.stdout"}));
    const std::string failure = read_file(folder / "failure.txt");
    EXPECT_NE(failure.find("thread 'sentinel_present_no_emit' ("), std::string::npos) << failure;
    EXPECT_NE(report.find(failure), std::string::npos) << "failure.txt:\n" << failure << "\nreport:\n" << report;

    const std::string stdin_bytes = read_file(folder / "run-1.stdin");
    EXPECT_TRUE(stdin_bytes.starts_with("{") && stdin_bytes.ends_with("}")) << stdin_bytes;
    EXPECT_NE(read_file(folder / "run-1.stdout").find("<zarvo-primer>"), std::string::npos);
    EXPECT_EQ(read_file(folder / "run-1.stderr"), "");

    const nlohmann::json run = nlohmann::json::parse(read_file(folder / "run-1.json"));
    EXPECT_EQ(fs::path(platform::path_from_utf8(run.at("program").get<std::string>())).stem(), "fault_tool");
    EXPECT_EQ(run.at("args"), nlohmann::json::array({"hook-check"}));
    EXPECT_EQ(run.at("status"),
              nlohmann::json({{"form", "exit status: 0"}, {"code", 0}, {"signal", 0}, {"success", true}}));
    EXPECT_EQ(run.at("timed_out"), false);
    EXPECT_GT(run.at("wall_seconds").get<double>(), 0.0);
    const nlohmann::json& env = run.at("env");
    ASSERT_EQ(env.size(), 10u) << env;
    EXPECT_EQ(env[0].at("name"), "ZARVO_HOME");
    EXPECT_TRUE(fs::path(platform::path_from_utf8(env[0].at("value").get<std::string>())).is_absolute()) << env;
    EXPECT_EQ(env[6], nlohmann::json({{"name", "BRASK_ECHO_COMMUNE"}, {"removed", true}}));

    EXPECT_EQ(names_in(folder / "home"), std::vector<std::string>{"last-seen-version.json"});
}

TEST(Evidence, FailingCasesKeepTheirsPassingOnesOnlyWithAlways) {
    // The fault makes the tool emit although the sentinel is there: the first case passes,
    // the second fails.
    const std::vector<platform::EnvChange> faulty = selftest::fault_env("ignore_sentinel");
    const std::vector<std::string> args = {"--exact", PASSING, FAILING};
    const selftest::SuiteRun plain = selftest::run_built_suite(args, faulty);
    ASSERT_EQ(plain.child.status.code, 101u) << plain.child.stdout_bytes;

    for (const bool always : {false, true}) {
        SCOPED_TRACE(always ? "always" : "failed cases only");
        const selftest::ScratchDirectory scratch;
        // Failed cases only: an absolute directory that does not exist yet. Always: one taken
        // from the working directory, with folders left by an earlier run, to be replaced.
        const fs::path evidence = scratch.path() / "made" / "evidence";
        std::string setting = platform::utf8_of(evidence);
        if (always) {
            setting = platform::utf8_of(fs::path("made") / "evidence");
            for (const char* name : {PASSING, FAILING}) {
                fs::create_directories(evidence / name);
                write_file(evidence / name / "run-2.json", "{}");
            }
        }
        std::vector<platform::EnvChange> env = with(faulty, {{"PRIMER_EVIDENCE_DIR", setting}});
        if (always) env.push_back({"PRIMER_EVIDENCE", "always"});
        selftest::SuiteRun run;
        {
            const selftest::WorkingDirectory in_scratch(scratch.path());
            run = selftest::run_built_suite(args, env);
        }

        EXPECT_EQ(run.child.status.code, 101u);
        EXPECT_EQ(selftest::normalised_report(run.child.stdout_bytes),
                  selftest::normalised_report(plain.child.stdout_bytes));
        EXPECT_EQ(run.child.stderr_bytes, plain.child.stderr_bytes);
        EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});

        const std::vector<std::string> kept =
            always ? std::vector<std::string>{PASSING, FAILING} : std::vector<std::string>{FAILING};
        EXPECT_EQ(names_in(evidence), kept);
        expect_failing_folder(evidence / FAILING, run.child.stdout_bytes);
        if (always) {
            EXPECT_EQ(names_in(evidence / PASSING),
                      (std::vector<std::string>{"home", "run-1.json", "run-1.stderr", "run-1.stdin", "run-1.stdout"}));
            EXPECT_EQ(names_in(evidence / PASSING / "home"), std::vector<std::string>{"last-seen-version.json"});
        }
    }
}

// A home is moved when it fits within the cap, copied within the cap when not; either way
// a link out of it stays a link and what it points at is neither copied nor removed. A
// copy names what it leaves out for being neither file, directory nor link.
TEST(Evidence, HomeKeepsLinksAsLinksAndStaysWithinTheCap) {
    const struct {
        const char* name;
        const char* max_bytes;  // nullptr: the default
        const char* more_faults;
        std::vector<std::string> home;
        const char* truncated;   // home.truncated, or nullptr for none
        const char* not_copied;  // its paragraph on the pipe, where the system makes one
    } rows[] = {
        {"within the cap", nullptr, "", {"big", "last-seen-version.json", "outside"}, nullptr, nullptr},
        {"past the cap", "3000", "", {"last-seen-version.json", "outside"},
         "Left out of home/, whose files may take at most 3000 bytes (PRIMER_EVIDENCE_MAX_BYTES); each "
         "line is a file's size in bytes, then its path:\n"
         "4097 big\n",
         nullptr},
        {"past the cap with a pipe", "3000", ",home_fifo", {"last-seen-version.json", "outside"},
         "Left out of home/, whose files may take at most 3000 bytes (PRIMER_EVIDENCE_MAX_BYTES); each "
         "line is a file's size in bytes, then its path:\n"
         "4097 big\n",
         "\n"
         "Not copied into home/, being neither files, directories nor links; each line is what the entry "
         "is, then its path:\n"
         "fifo pipe\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const selftest::ScratchDirectory scratch;
        const fs::path outside = scratch.path() / "outside";
        fs::create_directory(outside);
        write_file(outside / "secret", "not the home's");
        const fs::path evidence = scratch.path() / "evidence";
        std::vector<platform::EnvChange> env = selftest::fault_env(
            "exit=2,home_file=4096,link_out=" + platform::utf8_of(outside) + row.more_faults);
        env.push_back({"PRIMER_EVIDENCE_DIR", platform::utf8_of(evidence)});
        if (row.max_bytes) env.push_back({"PRIMER_EVIDENCE_MAX_BYTES", row.max_bytes});
        const selftest::SuiteRun run = selftest::run_built_suite({"--exact", FAILING}, env);
        EXPECT_EQ(run.child.status.code, 101u) << run.child.stdout_bytes;
        const fs::path folder = evidence / FAILING;
        // Where the system (or its emulation) makes no links, the cap is still checked.
        const std::string tool_errors = read_file(folder / "run-1.stderr");
        const bool linked = tool_errors.find("could not make the link") == std::string::npos;
        const bool piped = tool_errors.find("could not make the pipe") == std::string::npos;
        std::vector<std::string> home = row.home;
        if (!linked) std::erase(home, "outside");
        EXPECT_EQ(run.child.stderr_bytes, "");
        EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});

        EXPECT_EQ(names_in(folder / "home"), home);
        if (row.truncated) {
            const std::string not_copied = row.not_copied && piped ? row.not_copied : "";
            EXPECT_EQ(read_file(folder / "home.truncated"), row.truncated + not_copied);
        } else {
            EXPECT_FALSE(fs::exists(folder / "home.truncated"));
        }
        // The target is untouched, and once it is gone nothing of it is left in the evidence.
        EXPECT_EQ(read_file(outside / "secret"), "not the home's");
        fs::remove_all(outside);
        EXPECT_FALSE(fs::exists(folder / "home" / "outside" / "secret"));
    }
}

// An entry that a tool's process puts where a run's evidence file goes, in the folder being
// filled, is neither followed nor written into: the warning names it, the evidence stops
// there, and what it leads to is as it was.
TEST(Evidence, AnEntryPutWhereAnEvidenceFileGoesIsNeverWrittenThrough) {
    constexpr const char* TWO_RUNS = "second_invocation_does_not_re_prompt";
    const struct {
        const char* fault;
        const char* found;
    } rows[] = {
        {"plant_link", "a symbolic link"},
        {"plant_hard_link", "a file with 2 names"},
        {"plant_fifo", "a fifo"},
    };
    std::string not_made;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        const selftest::ScratchDirectory scratch;
        const fs::path secret = scratch.path() / "secret";
        write_file(secret, "any file root may write");
        const fs::path evidence = scratch.path() / "evidence";
        // The folder is there from the first run's evidence on, so the second run plants.
        const fs::path planted = evidence / (std::string(TWO_RUNS) + ".partial") / "run-2.stdout";
        std::vector<platform::EnvChange> env =
            selftest::fault_env(std::string(row.fault) + "=" + platform::utf8_of(planted) +
                                ",plant_target=" + platform::utf8_of(secret));
        env.push_back({"PRIMER_EVIDENCE_DIR", platform::utf8_of(evidence)});
        env.push_back({"PRIMER_EVIDENCE", "always"});
        const selftest::SuiteRun run = selftest::run_built_suite({"--exact", TWO_RUNS}, env);

        const fs::path folder = evidence / TWO_RUNS;
        // The second run says so where the system could not make the entry.
        const std::string tool_errors =
            fs::exists(folder / "run-2.stderr") ? read_file(folder / "run-2.stderr") : std::string();
        if (tool_errors.find("could not plant") != std::string::npos) {
            not_made += std::string(" ") + row.found + ";";
            continue;
        }
        EXPECT_EQ(run.child.status.code, 0u) << run.child.stdout_bytes;
        EXPECT_EQ(run.child.stderr_bytes, "warning: the evidence in " + quoted(folder) +
                                              " is incomplete: writing run-2.stdout: found " + row.found +
                                              " in its place\n");
        EXPECT_EQ(names_in(folder),
                  (std::vector<std::string>{"home", "run-1.json", "run-1.stderr", "run-1.stdin",
                                            "run-1.stdout", "run-2.stdin", "run-2.stdout"}));
        EXPECT_EQ(read_file(secret), "any file root may write");
        EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
    }
    if (!not_made.empty()) GTEST_SKIP() << "this system could not make" << not_made;
}

// The folder takes the case's name only in place of a plain directory: a link or a file
// there is named in the warning and left as it is, the evidence staying where it was
// filled; a passing case leaves them too. A link left where the folder is filled is
// removed, never followed.
TEST(Evidence, OnlyAPlainDirectoryGivesWayToTheFolder) {
    const struct {
        const char* label;
        const char* name;
        const char* faults;
        bool link;            // a link to a directory outside, else a file
        const char* warning;  // after the folder's quoted path
    } rows[] = {
        {"a link, failing", FAILING, "ignore_sentinel", true,
         " is incomplete: giving the folder its name, so it stays in {partial}: found a symbolic link in its "
         "place\n"},
        {"a file, failing", FAILING, "ignore_sentinel", false,
         " is incomplete: giving the folder its name, so it stays in {partial}: found a file in its place\n"},
        {"a link, passing", PASSING, "", true,
         " is incomplete: removing the folder of a passing case: found a symbolic link in its place\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const selftest::ScratchDirectory scratch;
        const fs::path outside = scratch.path() / "outside";
        fs::create_directory(outside);
        write_file(outside / "keep", "not the evidence's");
        const fs::path evidence = scratch.path() / "evidence";
        fs::create_directory(evidence);
        const fs::path folder = evidence / row.name;
        const fs::path partial = evidence / (std::string(row.name) + ".partial");
        if (row.link) {
            if (platform::make_directory_link(folder, outside) ||
                platform::make_directory_link(partial, outside))
                GTEST_SKIP() << "this system makes no symbolic links";
        } else {
            write_file(folder, "a file of the user's");
        }
        std::vector<platform::EnvChange> env = selftest::fault_env(row.faults);
        env.push_back({"PRIMER_EVIDENCE_DIR", platform::utf8_of(evidence)});
        const selftest::SuiteRun run = selftest::run_built_suite({"--exact", row.name}, env);

        std::string warning = row.warning;
        if (const std::size_t at = warning.find("{partial}"); at != std::string::npos)
            warning.replace(at, 9, quoted(partial));
        EXPECT_EQ(run.child.stderr_bytes, "warning: the evidence in " + quoted(folder) + warning);
        EXPECT_EQ(fs::symlink_status(folder).type(),
                  row.link ? fs::file_type::symlink : fs::file_type::regular);
        EXPECT_EQ(names_in(outside), std::vector<std::string>{"keep"});
        EXPECT_EQ(read_file(outside / "keep"), "not the evidence's");
        if (!row.link) {
            EXPECT_EQ(read_file(folder), "a file of the user's");
        }
        if (std::string_view(row.name) == FAILING) {
            EXPECT_EQ(run.child.status.code, 101u);
            EXPECT_EQ(names_in(partial),
                      (std::vector<std::string>{"failure.txt", "home", "run-1.json", "run-1.stderr",
                                                "run-1.stdin", "run-1.stdout"}));
        } else {
            EXPECT_EQ(run.child.status.code, 0u);
            EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
        }
        EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
    }
}

// A tool ended at its output cap or at its time limit keeps what it wrote until then: the
// failure quotes it, and the run's evidence holds its bytes, the output past the cap cut at
// the cap.
TEST(Evidence, AToolEndedAtItsCapOrItsLimitKeepsWhatItWrote) {
    const std::string envelope_head = R"({"hookSpecificOutput":{)";
    const struct {
        const char* label;
        std::string faults;
        platform::EnvChange setting;
        std::string quoted;  // in the failure, once the tool had written all it writes
        bool timed_out;
    } rows[] = {
        {"past the cap",
         "flood_stdout=4194304",
         {"PRIMER_TOOL_OUTPUT_MAX_BYTES", "2097152"},
         "wrote more than 2097152 bytes to its stdout (PRIMER_TOOL_OUTPUT_MAX_BYTES) and was stopped; stdout=" +
             envelope_head,
         false},
        // The pid file is written after both outputs, before the tool hangs.
        {"past the limit",
         "flood_before_read=10,stderr=still here,hang",
         {"PRIMER_TOOL_TIMEOUT", "1"},
         "was still running after 1 second (PRIMER_TOOL_TIMEOUT) and was stopped; stdout=xxxxxxxxxx\n "
         "stderr=still here\n",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const selftest::ScratchDirectory scratch;
        const fs::path evidence = scratch.path() / "evidence";
        const fs::path pid_file = scratch.path() / "pids";
        std::vector<platform::EnvChange> env =
            selftest::fault_env(row.faults + ",pid_file=" + platform::utf8_of(pid_file));
        env.push_back(row.setting);
        env.push_back({"PRIMER_EVIDENCE_DIR", platform::utf8_of(evidence)});
        const selftest::SuiteRun run = selftest::run_built_suite({"--exact", PASSING}, env);
        EXPECT_EQ(run.child.status.code, 101u) << run.child.stdout_bytes.substr(0, 2000);
        EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
        const fs::path folder = evidence / PASSING;
        const nlohmann::json meta = nlohmann::json::parse(read_file(folder / "run-1.json"));
        EXPECT_EQ(meta.at("timed_out"), row.timed_out);
        const std::string out = read_file(folder / "run-1.stdout");
        const std::string err = read_file(folder / "run-1.stderr");
        const std::string failure = read_file(folder / "failure.txt");
        if (!row.timed_out) {
            EXPECT_EQ(out.size(), 2097152u);
            EXPECT_TRUE(out.starts_with(envelope_head)) << out.substr(0, 200);
            EXPECT_EQ(out.find_first_not_of('y', out.find("}}\n") + 3), std::string::npos);
            EXPECT_EQ(err, "");
        } else if (fs::exists(pid_file)) {
            EXPECT_EQ(out, "xxxxxxxxxx\n");
            EXPECT_EQ(err, "still here\n");
        } else {
            // Stopped before it got that far: at most part of each.
            EXPECT_TRUE(std::string_view("xxxxxxxxxx\n").starts_with(out)) << out;
            EXPECT_TRUE(std::string_view("still here\n").starts_with(err)) << err;
            continue;
        }
        EXPECT_NE(failure.find(row.quoted), std::string::npos) << failure.substr(0, 2000);
    }
}

// Files past the cap keep their paragraph; what is never copied has one of its own, after
// theirs; nothing left out, nothing to write.
TEST(Evidence, HomeTruncatedNamesFilesPastTheCapThenWhatIsNeverCopied) {
    using Kind = platform::LeftOutKind;
    const struct {
        const char* name;
        std::vector<platform::LeftOut> left_out;
        const char* text;
    } rows[] = {
        {"nothing", {}, ""},
        {"files only",
         {{"big", 4097, Kind::file}, {"sub/caf\xc3\xa9 b", 12, Kind::file}},
         "Left out of home/, whose files may take at most 100 bytes (PRIMER_EVIDENCE_MAX_BYTES); each "
         "line is a file's size in bytes, then its path:\n"
         "4097 big\n"
         "12 sub/caf\xc3\xa9 b\n"},
        {"never copied only",
         {{"a/pipe", 0, Kind::fifo},
          {"a/socket", 0, Kind::socket},
          {"null", 0, Kind::character_device},
          {"sda", 0, Kind::block_device},
          {"door", 0, Kind::other}},
         "Not copied into home/, being neither files, directories nor links; each line is what the entry "
         "is, then its path:\n"
         "fifo a/pipe\n"
         "socket a/socket\n"
         "character device null\n"
         "block device sda\n"
         "other kind door\n"},
        {"a mount point among them",
         {{"a/pipe", 0, Kind::fifo}, {"mnt", 0, Kind::mount_point}},
         "Not copied into home/, being neither files, directories nor links, or being mount points; each line is "
         "what the entry is, then its path:\n"
         "fifo a/pipe\n"
         "mount point mnt\n"},
        {"both, interleaved",
         {{"a", 500, Kind::file}, {"p", 0, Kind::fifo}, {"z", 700, Kind::file}},
         "Left out of home/, whose files may take at most 100 bytes (PRIMER_EVIDENCE_MAX_BYTES); each "
         "line is a file's size in bytes, then its path:\n"
         "500 a\n"
         "700 z\n"
         "\n"
         "Not copied into home/, being neither files, directories nor links; each line is what the entry "
         "is, then its path:\n"
         "fifo p\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(primer::home_truncated_text(100, row.left_out), row.text);
    }
}

// Evidence that cannot be written is told in one line; the verdicts, the report and the
// removal of the homes are as without it.
TEST(Evidence, UnwritableDirectoryIsToldOnceAndChangesNothingElse) {
    const selftest::ScratchDirectory scratch;
    write_file(scratch.path() / "file", "a regular file, so nothing can be made below it");
    const std::string blocked = platform::utf8_of(scratch.path() / "file" / "evidence");
    const std::vector<platform::EnvChange> faulty = selftest::fault_env("exit=2");
    const selftest::SuiteRun plain = selftest::run_built_suite({}, faulty);
    const selftest::SuiteRun run =
        selftest::run_built_suite({}, with(faulty, {{"PRIMER_EVIDENCE_DIR", blocked}}));

    EXPECT_EQ(run.child.status.code, 101u);
    EXPECT_EQ(selftest::normalised_report(run.child.stdout_bytes),
              selftest::normalised_report(plain.child.stdout_bytes));
    const std::string& err = run.child.stderr_bytes;
    EXPECT_TRUE(err.starts_with("warning: no evidence of failed cases is kept: cannot make the directory \""))
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
}

}  // namespace
