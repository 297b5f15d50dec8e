/*
 * Gathers what a case leaves behind in a folder with a ".partial" name, then renames that folder
 * to the case's name once the case ends with something to keep. prepare_evidence settles the
 * directory before the cases run, and code inside a case reaches its CaseEvidence through
 * case_evidence. folder() makes the partial folder on demand and sets made_, on which publish()
 * and abandon() depend; finish() or abandon() then ends the evidence. Trouble while ending it
 * becomes a warning, not a failure of the case.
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
    // An empty directory means that no evidence is kept, so there is nothing to make; the failure
    // path below clears the directory to reach this same state.
    if (settings.directory.empty()) return settings;
    std::error_code error;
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

// Case "a" under "/ev" fills "/ev/a.partial" and ends up as "/ev/a": siblings, so publishing is a
// rename within one directory. settings is held by reference and must outlive this object.
CaseEvidence::CaseEvidence(const EvidenceSettings& settings, std::string_view case_name)
    : settings_(settings), path_(settings.directory / platform::path_from_utf8(case_name)),
      partial_(settings.directory / platform::path_from_utf8(std::string(case_name) + ".partial")) {}

std::error_code CaseEvidence::folder(std::filesystem::path& out) {
    if (!made_) {
        // Left by a run that ended before its case did.
        if (std::error_code error = platform::remove_tree(partial_)) return error;
        std::error_code error;
        std::filesystem::create_directory(partial_, error);
        // The identity is taken right after creation, so that later writes can be tied to this
        // very directory. made_ is set only once both steps succeed; until then a further call
        // starts over.
        if (!error) error = platform::tree_identity(partial_, partial_made_);
        if (error) return error;
        made_ = true;
    }
    out = partial_;
    return {};
}

void CaseEvidence::warn(std::string_view what, const std::error_code& error) {
    warn_with(what, error_text(error));
}

void CaseEvidence::warn(std::string_view what, const platform::WriteResult& write) {
    warn_with(what, error_text(write));
}

void CaseEvidence::warn_with(std::string_view what, const std::string& diagnostic) {
    // exchange returns the old value: false on the first call, which writes the line, and true on
    // later ones, which return here.
    if (std::exchange(warned_, true)) return;
    warn_line("warning: the evidence in " + text::quoted_form(platform::utf8_of(path_)) +
              " is incomplete: " + std::string(what) + ": " + diagnostic + "\n");
}

std::error_code CaseEvidence::find_own_place(platform::FoundEntry& found) const {
    return platform::find_entry_in(path_.parent_path(), path_.filename(), found);
}

void CaseEvidence::publish() {
    if (!made_) return;
    constexpr std::string_view WHAT = "giving the folder its name";
    // The directory is the user's: of what is in the case's place the suite replaces only a
    // folder that an earlier run can have left, never a link, a file or another mount.
    platform::FoundEntry found;
    std::error_code error = find_own_place(found);
    if (!error && found.exists && !found.plain_directory) {
        warn_with(std::string(WHAT) + ", so it stays in " + text::quoted_form(platform::utf8_of(partial_)),
                  "found " + found.what + " in its place");
        return;
    }
    // The earlier folder goes first because a rename does not replace a directory that has
    // content. If removing it fails, the rename is skipped and the new evidence stays under its
    // partial name.
    if (!error && found.exists) error = platform::remove_tree(path_);
    if (!error) std::filesystem::rename(partial_, path_, error);
    if (error) warn(WHAT, error);
}

void CaseEvidence::finish(bool failed, std::string_view failure_report) {
    if (!failed) {
        if (settings_.always) {
            publish();
            return;
        }
        constexpr std::string_view WHAT = "removing the folder of a passing case";
        // Runs even when this case made no folder, since a run that was cut short may have left
        // one.
        std::error_code error = platform::remove_tree(partial_);
        platform::FoundEntry found;
        // The look happens whatever the removal gave, but its error is taken only when there is
        // none yet, so the warning names the first trouble.
        if (const std::error_code looked = find_own_place(found); !error) error = looked;
        if (found.exists && !found.plain_directory) {
            warn_with(WHAT, "found " + found.what + " in its place");
            return;
        }
        if (found.exists) {
            if (const std::error_code removed = platform::remove_tree(path_); !error) error = removed;
        }
        if (error) warn(WHAT, error);
        return;
    }
    std::filesystem::path folder_path;
    // Makes the folder if the case had not asked for one, so a failure without other evidence
    // still gets its failure.txt.
    if (const std::error_code error = folder(folder_path)) {
        warn("making the folder", error);
        return;
    }
    // New in the folder the suite made, like every evidence file: nothing put there is written through.
    if (const platform::WriteResult written = platform::write_file_in(
            folder_path, "failure.txt", failure_report, platform::WriteMode::create_new, folder_made()))
        warn("writing failure.txt", written);
    // Reached even when failure.txt could not be written: the rest of the evidence is still worth
    // keeping.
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
