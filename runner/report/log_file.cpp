#include "runner/report/log_file.hpp"

#include <cerrno>
#include <filesystem>

#include "runner/text/numbers.hpp"

namespace runner::report {
namespace {

std::error_code last_error() {
    return {errno != 0 ? errno : EIO, std::generic_category()};
}

}  // namespace

std::error_code LogFile::open(const std::string& path) {
    errno = 0;
    file_.open(std::filesystem::path(std::u8string(path.begin(), path.end())),
               std::ios::binary | std::ios::trunc);
    return file_.is_open() ? std::error_code{} : last_error();
}

std::error_code LogFile::write(std::string_view text) {
    errno = 0;
    file_.write(text.data(), static_cast<std::streamsize>(text.size()));
    file_.flush();
    return file_ ? std::error_code{} : last_error();
}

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
    if (completed.elapsed) line += " <" + text::seconds_fixed(*completed.elapsed, 3) + "s>";
    line += "\n";
    return line;
}

}  // namespace runner::report
