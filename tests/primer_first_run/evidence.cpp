#include "tests/primer_first_run/evidence.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/path.hpp"
#include "runner/evidence.hpp"
#include "runner/stop.hpp"
#include "tests/primer_first_run/hook_check.hpp"

namespace primer {
namespace {

std::string json_text(const nlohmann::json& document) {
    // Arguments and values are the suite's own text, but a stray byte must not cost the file.
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

nlohmann::json run_document(const platform::ChildSpec& request, const platform::ChildResult& result,
                            std::chrono::nanoseconds wall_time) {
    nlohmann::json env = nlohmann::json::array();
    for (const platform::EnvChange& change : request.env_changes) {
        if (change.value) {
            env.push_back({{"name", change.name}, {"value", *change.value}});
        } else {
            env.push_back({{"name", change.name}, {"removed", true}});
        }
    }
    return {
        {"program", platform::utf8_of(request.program)},
        {"args", request.args},
        {"env", std::move(env)},
        {"status",
         {{"form", status_form(result.status)},
          {"code", result.status.code},
          {"signal", result.status.signal},
          {"success", result.status.success()}}},
        {"timed_out", result.timed_out},
        {"wall_seconds", std::chrono::duration<double>(wall_time).count()},
    };
}

// The running case's evidence and its folder; nothing when no evidence is kept or the
// folder cannot be made, which the evidence then reports itself.
runner::CaseEvidence* evidence_folder(std::filesystem::path& folder) {
    runner::CaseEvidence* evidence = runner::case_evidence();
    if (evidence == nullptr) return nullptr;
    if (const std::error_code error = evidence->folder(folder)) {
        evidence->warn("making the folder", error);
        return nullptr;
    }
    return evidence;
}

// Every evidence file is new in the folder the suite made: whatever else is there by then
// was put there by someone else, and is neither followed nor written into.
platform::WriteResult write_evidence_file(const std::filesystem::path& folder, const std::string& name,
                                          std::string_view bytes) {
    return platform::write_file_in(folder, name, bytes, platform::WriteMode::create_new);
}

// How home.truncated names what an entry that is never copied is.
const char* kind_text(platform::LeftOutKind kind) {
    switch (kind) {
    case platform::LeftOutKind::fifo: return "fifo";
    case platform::LeftOutKind::socket: return "socket";
    case platform::LeftOutKind::character_device: return "character device";
    case platform::LeftOutKind::block_device: return "block device";
    case platform::LeftOutKind::file:  // files have a paragraph of their own
    case platform::LeftOutKind::other: break;
    }
    return "other kind";
}

}  // namespace

void keep_run_evidence(const platform::ChildSpec& request, const platform::ChildResult& result,
                       std::chrono::nanoseconds wall_time) {
    std::filesystem::path folder;
    runner::CaseEvidence* evidence = evidence_folder(folder);
    if (evidence == nullptr) return;
    // The folder is new to this case, so the first free number is the run's.
    unsigned number = 1;
    std::error_code error;
    while (std::filesystem::exists(folder / ("run-" + std::to_string(number) + ".json"), error)) ++number;
    const std::string stem = "run-" + std::to_string(number);
    const std::pair<const char*, std::string> files[] = {
        {".stdin", request.stdin_bytes},
        {".stdout", result.stdout_bytes},
        {".stderr", result.stderr_bytes},
        {".json", json_text(run_document(request, result, wall_time))},
    };
    for (const auto& [suffix, bytes] : files) {
        const std::string name = stem + suffix;
        if (const platform::WriteResult failed = write_evidence_file(folder, name, bytes)) {
            evidence->warn("writing " + name, failed);
            return;
        }
    }
}

bool home_is_evidence(bool case_failing) {
    const runner::CaseEvidence* evidence = runner::case_evidence();
    return evidence != nullptr && (case_failing || evidence->keep_all());
}

std::string home_truncated_text(std::uint64_t max_bytes, const std::vector<platform::LeftOut>& left_out) {
    std::string files;
    std::string others;
    for (const platform::LeftOut& entry : left_out) {
        if (entry.kind == platform::LeftOutKind::file) {
            files += std::to_string(entry.bytes) + " " + entry.path + "\n";
        } else {
            others += std::string(kind_text(entry.kind)) + " " + entry.path + "\n";
        }
    }
    std::string text;
    if (!files.empty()) {
        text = "Left out of home/, whose files may take at most " + std::to_string(max_bytes) +
               " bytes (PRIMER_EVIDENCE_MAX_BYTES); each line is a file's size in bytes, then its path:\n" +
               files;
    }
    if (!others.empty()) {
        if (!text.empty()) text += "\n";
        text +=
            "Not copied into home/, being neither files, directories nor links; each line is what the "
            "entry is, then its path:\n" +
            others;
    }
    return text;
}

void keep_home_evidence(const std::filesystem::path& home) {
    std::filesystem::path folder;
    runner::CaseEvidence* evidence = evidence_folder(folder);
    if (evidence == nullptr) return;
    const std::filesystem::path kept = folder / "home";
    // The run may stop while a large home is looked at or copied: the copy then ends where it
    // stands, so the home is removed within the run's last moments.
    const std::stop_token stop = runner::case_stop();
    std::uint64_t bytes = 0;
    if (!platform::tree_file_bytes(home, bytes, stop) && bytes <= evidence->max_bytes() &&
        !platform::move_tree(home, kept)) {
        return;
    }
    std::vector<platform::LeftOut> left_out;
    const std::error_code error = platform::copy_tree(home, kept, evidence->max_bytes(), left_out, stop);
    if (const std::string note = home_truncated_text(evidence->max_bytes(), left_out); !note.empty()) {
        if (const platform::WriteResult failed = write_evidence_file(folder, "home.truncated", note)) {
            evidence->warn("writing home.truncated", failed);
        }
    }
    if (error == std::errc::interrupted && stop.stop_requested()) {
        const std::string_view note =
            "The run was stopped while the case home was being copied: home/ holds only part of it.\n";
        if (const platform::WriteResult failed = write_evidence_file(folder, "home.incomplete", note)) {
            evidence->warn("writing home.incomplete", failed);
        }
    }
    if (error) evidence->warn("copying the case home", error);
}

}  // namespace primer
