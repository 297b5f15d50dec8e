#include "tests/primer_first_run/evidence.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/path.hpp"
#include "runner/evidence.hpp"
#include "runner/stop.hpp"
#include "runner/text/utf8.hpp"
#include "tests/primer_first_run/hook_check.hpp"

namespace primer {
namespace {

std::string json_text(const nlohmann::json& document) {
    // Every string is made text before it gets here; a stray byte must still not cost the file.
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The bytes as the member `name`, text with U+FFFD per ill-formed sequence; when they are not
// text, their exact bytes in hex beside it as `name_hex`, since a path or a command need not
// be text and the file must stay JSON.
void put_bytes(nlohmann::json& object, const std::string& name, std::string_view bytes) {
    object[name] = runner::text::decode_lossy(bytes);
    if (!runner::text::is_valid_utf8(bytes)) object[name + "_hex"] = runner::text::hex_of(bytes);
}

nlohmann::json run_document(const platform::ChildSpec& request, const platform::ChildResult& result,
                            std::chrono::nanoseconds wall_time) {
    nlohmann::json env = nlohmann::json::array();
    for (const platform::EnvChange& change : request.env_changes) {
        nlohmann::json entry = {{"name", runner::text::decode_lossy(change.name)}};
        if (change.value) {
            put_bytes(entry, "value", *change.value);
        } else {
            entry["removed"] = true;
        }
        env.push_back(std::move(entry));
    }
    nlohmann::json document = {
        {"env", std::move(env)},
        {"status",
         {{"form", status_form(result.status)},
          {"code", result.status.code},
          {"signal", result.status.signal},
          {"success", result.status.success()}}},
        {"timed_out", result.timed_out},
        {"wall_seconds", std::chrono::duration<double>(wall_time).count()},
    };
    put_bytes(document, "program", platform::utf8_of(request.program));
    // An argument list with one that is not text gets a list beside it, entry for entry: the
    // hex of each such argument, null for the others.
    nlohmann::json args = nlohmann::json::array();
    nlohmann::json args_hex = nlohmann::json::array();
    bool all_text = true;
    for (const std::string& arg : request.args) {
        args.push_back(runner::text::decode_lossy(arg));
        const bool text = runner::text::is_valid_utf8(arg);
        all_text = all_text && text;
        args_hex.push_back(text ? nlohmann::json(nullptr) : nlohmann::json(runner::text::hex_of(arg)));
    }
    document["args"] = std::move(args);
    if (!all_text) document["args_hex"] = std::move(args_hex);
    return document;
}

// The running case's evidence and its folder; nothing when no evidence is kept or the
// folder cannot be made, which the evidence then reports itself.
runner::CaseEvidence* evidence_folder(std::filesystem::path& folder) {
    // The folder path may be used only when the result is not null; a null result covers both
    // reasons, and callers need not tell them apart.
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
platform::WriteResult write_evidence_file(const runner::CaseEvidence& evidence,
                                          const std::filesystem::path& folder, const std::string& name,
                                          std::string_view bytes) {
    return platform::write_file_in(folder, name, bytes, platform::WriteMode::create_new,
                                   evidence.folder_made());
}

// How home.truncated names what an entry that is never copied is.
const char* kind_text(platform::LeftOutKind kind) {
    switch (kind) {
    case platform::LeftOutKind::fifo: return "fifo";
    case platform::LeftOutKind::socket: return "socket";
    case platform::LeftOutKind::character_device: return "character device";
    case platform::LeftOutKind::block_device: return "block device";
    case platform::LeftOutKind::mount_point: return "mount point";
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
        if (const platform::WriteResult failed = write_evidence_file(*evidence, folder, name, bytes)) {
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
    bool mounts = false;
    for (const platform::LeftOut& entry : left_out) {
        if (entry.kind == platform::LeftOutKind::file) {
            files += std::to_string(entry.bytes) + " " + entry.path + "\n";
        } else {
            others += std::string(kind_text(entry.kind)) + " " + entry.path + "\n";
            mounts = mounts || entry.kind == platform::LeftOutKind::mount_point;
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
        // A mount point is a directory, but what it holds is not the home's.
        text += std::string("Not copied into home/, being neither files, directories nor links") +
                (mounts ? ", or being mount points" : "") +
                "; each line is what the entry is, then its path:\n" + others;
    }
    return text;
}

void keep_home_evidence(const std::filesystem::path& home, const platform::TreeIdentity& made) {
    std::filesystem::path folder;
    runner::CaseEvidence* evidence = evidence_folder(folder);
    if (evidence == nullptr) return;
    // A home mounted over, or replaced, holds what is not the case's: none of it is read.
    std::optional<platform::LeftWholeWhy> changed;
    if (!platform::tree_changed(home, made, changed) && changed) {
        const std::string_view note =
            *changed == platform::LeftWholeWhy::mount_point
                ? "Not copied: the case home is a mount point now, and nothing outside the home is read.\n"
                : "Not copied: the case home is no longer the directory made for the case, and nothing outside "
                  "the home is read.\n";
        if (const platform::WriteResult failed =
                write_evidence_file(*evidence, folder, "home.truncated", note)) {
            evidence->warn("writing home.truncated", failed);
        }
        return;
    }
    const std::filesystem::path kept = folder / "home";
    // The run may stop while a large home is looked at or copied: the copy then ends where it
    // stands, so the home is removed within the run's last moments.
    const std::stop_token stop = runner::case_stop();
    platform::TreeSize size;
    // A move would carry a mount in the home along, and what is mounted there with it.
    if (!platform::tree_file_bytes(home, size, stop, &made) && size.mount_points == 0 &&
        size.bytes <= evidence->max_bytes() && !platform::move_tree(home, kept)) {
        return;
    }
    std::vector<platform::LeftOut> left_out;
    const std::error_code error =
        platform::copy_tree(home, kept, evidence->max_bytes(), left_out, stop, &made);
    if (const std::string note = home_truncated_text(evidence->max_bytes(), left_out); !note.empty()) {
        if (const platform::WriteResult failed =
                write_evidence_file(*evidence, folder, "home.truncated", note)) {
            evidence->warn("writing home.truncated", failed);
        }
    }
    if (error == std::errc::interrupted && stop.stop_requested()) {
        const std::string_view note =
            "The run was stopped while the case home was being copied: home/ holds only part of it.\n";
        if (const platform::WriteResult failed =
                write_evidence_file(*evidence, folder, "home.incomplete", note)) {
            evidence->warn("writing home.incomplete", failed);
        }
    }
    if (error) evidence->warn("copying the case home", error);
}

}  // namespace primer
