/*
 * Writes the plain-text log through a platform file and formats its entry for a completed case.
 * log_line only builds the text; the caller passes it to LogFile::write, after open has succeeded.
 */
#include "runner/report/log_file.hpp"

#include <filesystem>

#include "platform/path.hpp"
#include "runner/text/numbers.hpp"

namespace runner::report {

std::error_code LogFile::open(const std::string& path) {
    return file_.create(platform::path_from_utf8(path));
}

std::error_code LogFile::write(std::string_view text) { return file_.write(text); }

std::string log_line(const CompletedCase& completed) {
    const CaseDescriptor& descriptor = *completed.descriptor;
    std::string line;
    switch (completed.outcome.kind) {
    case CaseOutcome::Kind::passed: line = "ok"; break;
    case CaseOutcome::Kind::failed: line = "failed"; break;
    case CaseOutcome::Kind::failed_with_message: line = "failed: " + completed.outcome.message; break;
    case CaseOutcome::Kind::ignored:
        line = descriptor.ignore_reason ? "ignored: " + std::string(*descriptor.ignore_reason)
                                        : "ignored";
        break;
    case CaseOutcome::Kind::over_time_limit: line = "failed (time limit exceeded)"; break;
    }
    line += " ";
    line += descriptor.name;
    // The time is added only if the case was timed. A passed case named parse that took 12 ms
    // gives "ok parse <0.012s>"; untimed, it gives "ok parse".
    if (completed.elapsed) line += " <" + text::seconds_fixed(*completed.elapsed, 3) + "s>";
    line += "\n";
    return line;
}

}  // namespace runner::report
