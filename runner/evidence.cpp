/*
 * Gathers a case's evidence in a folder whose name ends in .partial, then renames it to the case's
 * own name. prepare_evidence comes first, since both paths are built on its directory. folder sets
 * made_, without which publish and abandon do nothing. File errors end as warnings or returned
 * codes, so they do not fail the case by themselves.
 */
#include "runner/evidence.hpp"

#include <string>
#include <utility>

#include "platform/files.hpp"
#include "platform/path.hpp"
#include "platform/terminal.hpp"
#include "runner/check.hpp"
#include "runner/run_context.hpp"
#include "runner/text/escape.hpp"

namespace runner {
namespace {

void warn_line(const std::string& line) {
    // The report is on standard output and must stay as it is; with standard error failing
    // too there is nowhere left to tell.
    (void)platform::write_stderr(line);
}

}  // namespace

EvidenceSettings prepare_evidence(EvidenceSettings settings) {
    if (settings.directory.empty()) return settings;
    std::error_code error;
    // Fixed before the run, so a later change of working directory cannot move it.
    std::filesystem::path absolute = std::filesystem::absolute(settings.directory, error);
    if (!error) std::filesystem::create_directories(absolute, error);
    if (error) {
        warn_line("warning: no evidence of failed cases is kept: cannot make the directory " +
                  text::quoted_form(platform::utf8_of(settings.directory)) + ": " + error_text(error) + "\n");
        settings.directory.clear();
        return settings;
    }
    settings.directory = std::move(absolute);
    return settings;
}

// Keeps a reference, so settings must outlive this object. A case named parse_empty gets the paths
// parse_empty and parse_empty.partial.
CaseEvidence::CaseEvidence(const EvidenceSettings& settings, std::string_view case_name)
    : settings_(settings), path_(settings.directory / platform::path_from_utf8(case_name)),
      partial_(settings.directory / platform::path_from_utf8(std::string(case_name) + ".partial")) {}

std::error_code CaseEvidence::folder(std::filesystem::path& out) {
    if (!made_) {
        // Left by a run that ended before its case did.
        if (std::error_code error = platform::remove_tree(partial_)) return error;
        std::error_code error;
        std::filesystem::create_directory(partial_, error);
        if (error) return error;
        // Set only after success, so a call after an error tries again.
        made_ = true;
    }
    out = partial_;
    return {};
}

void CaseEvidence::warn(std::string_view what, const std::error_code& error) {
    if (std::exchange(warned_, true)) return;
    warn_line("warning: the evidence in " + text::quoted_form(platform::utf8_of(path_)) + " is incomplete: " +
              std::string(what) + ": " + error_text(error) + "\n");
}

void CaseEvidence::publish() {
    if (!made_) return;
    // The earlier folder goes first because a rename cannot replace a directory that has content.
    // If removing it fails, the rename is skipped and the partial folder stays.
    std::error_code error = platform::remove_tree(path_);
    if (!error) std::filesystem::rename(partial_, path_, error);
    if (error) warn("giving the folder its name", error);
}

void CaseEvidence::finish(bool failed, std::string_view failure_report) {
    if (!failed) {
        if (settings_.always) {
            publish();
            return;
        }
        std::error_code error = platform::remove_tree(partial_);
        // Runs even when the first removal failed; the earlier error is the one reported.
        if (const std::error_code removed = platform::remove_tree(path_); !error) error = removed;
        if (error) warn("removing the folder of a passing case", error);
        return;
    }
    std::filesystem::path folder_path;
    // Makes the folder even if the case stored nothing, so publish has one to rename.
    if (const std::error_code error = folder(folder_path)) {
        warn("making the folder", error);
        return;
    }
    if (const std::error_code error = platform::write_file(folder_path / "failure.txt", failure_report))
        warn("writing failure.txt", error);
    // Reached also when failure.txt could not be written, so the other evidence is still kept.
    publish();
}

void CaseEvidence::abandon() {
    if (!made_) return;
    if (const std::error_code error = platform::remove_tree(partial_)) warn("removing an interrupted folder", error);
}

CaseEvidence* case_evidence() {
    const CaseContext* context = current_case();
    return context != nullptr ? context->evidence : nullptr;
}

}  // namespace runner
