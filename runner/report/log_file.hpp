// The optional plain-text log of a run or a listing.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "runner/outcome.hpp"

namespace runner::report {

class LogFile {
public:
    // Creates the file at the UTF-8 path, truncating an existing one. The tool runs that
    // follow never inherit it.
    std::error_code open(const std::string& path);
    bool is_open() const { return file_.is_open(); }
    // Writes the text through to the file at once.
    std::error_code write(std::string_view text);

private:
    platform::OutputFile file_;
};

// The log line of a completed case: outcome, name and time.
std::string log_line(const CompletedCase& completed);

}  // namespace runner::report
