// The folder in which a case leaves what is needed to look into its failure later: one per
// case, named after it, under the directory the run was given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "runner/settings.hpp"

namespace runner {

// Makes the evidence directory absolute and creates it when missing. When it cannot be
// made, says so in one line on standard error and keeps no evidence: the run goes on as
// without the setting.
EvidenceSettings prepare_evidence(EvidenceSettings settings);

// The evidence folder of one running case; it lives on the case's thread.
class CaseEvidence {
public:
    CaseEvidence(const EvidenceSettings& settings, std::string_view case_name);
    CaseEvidence(const CaseEvidence&) = delete;
    CaseEvidence& operator=(const CaseEvidence&) = delete;

    // The case's folder, made on first use. It is filled under a name of its own and takes
    // the case's name, in place of an earlier folder of the same case, only when the case
    // ends with evidence to keep: one run's evidence never mixes with another's, and a case
    // that never ends that way leaves an earlier folder as it was.
    std::error_code folder(std::filesystem::path& out);

    // Which directory the folder is, once made: files go only into it, never into one put
    // in its place.
    const platform::TreeIdentity* folder_made() const { return made_ ? &partial_made_ : nullptr; }

    // Whether passing cases keep their evidence too.
    bool keep_all() const { return settings_.always; }

    // The most file bytes a copied case home may take.
    std::uint64_t max_bytes() const { return settings_.max_bytes; }

    // Says on standard error that part of the case's evidence could not be kept; only the
    // first such line of a case is written.
    void warn(std::string_view what, const std::error_code& error);

    // The same for a write that failed or was refused, naming what was in its file's place.
    void warn(std::string_view what, const platform::WriteResult& write);

    // Ends the case's evidence: a failed case's folder gets failure.txt; a passing case's
    // folder, an earlier one included, is removed unless every case keeps its evidence.
    void finish(bool failed, std::string_view failure_report);

    // Ends the evidence of a case that its run's stop interrupted: what it had begun is
    // removed and an earlier folder of the case stays as it was.
    void abandon();

private:
    // Gives the folder the case's name, in place of an earlier one: only a plain directory
    // is replaced; anything else there is named in the warning and left as it is, the
    // evidence staying in the folder it was filled in.
    void publish();

    // Looks at what stands at the case's name, a link as itself.
    std::error_code find_own_place(platform::FoundEntry& found) const;

    // Writes the warning line with the diagnostic.
    void warn_with(std::string_view what, const std::string& diagnostic);

    const EvidenceSettings& settings_;
    std::filesystem::path path_;
    std::filesystem::path partial_;  // where the folder is filled
    platform::TreeIdentity partial_made_;  // which directory that is, once made
    bool made_ = false;
    bool warned_ = false;
};

// The evidence of the case running on the calling thread, or nullptr when none is kept.
CaseEvidence* case_evidence();

}  // namespace runner
