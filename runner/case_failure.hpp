// What a failing check raises: its message, where the check stood, and the report written
// for it.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "runner/source_location.hpp"

namespace runner {

// The failure a check raises; the runner catches it and judges the case.
class CaseFailure : public std::exception {
public:
    CaseFailure(std::string message, SourceLocation where, std::string report = {})
        : message_(std::move(message)), where_(where), report_(std::move(report)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }
    const SourceLocation& where() const { return where_; }
    // The failure report written when the failure was raised.
    const std::string& report() const { return report_; }

private:
    std::string message_;
    SourceLocation where_;
    std::string report_;
};

}  // namespace runner
