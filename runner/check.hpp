// How a case fails: a raised CaseFailure carrying its message and where the check stood.
#pragma once

#include <concepts>
#include <exception>
#include <optional>
#include "runner/source_location.hpp"
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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

// The diagnostic rendering of an OS error: its text and its number.
std::string error_text(const std::error_code& error);

// Writes the failure report for the calling thread, then raises the failure.
[[noreturn]] void fail(std::string message,
                       SourceLocation where = SourceLocation::current());

// Fails with the message unless ok.
void check(bool ok, std::string_view message,
           SourceLocation where = SourceLocation::current());

// Fails with the message that make_message builds, which runs only on failure.
template <std::invocable MakeMessage>
void check(bool ok, MakeMessage&& make_message,
           SourceLocation where = SourceLocation::current()) {
    if (!ok) fail(std::string(std::forward<MakeMessage>(make_message)()), where);
}

// Returns the value, or fails with the generic missing-value message.
template <class T>
T expect_value(std::optional<T> value,
               SourceLocation where = SourceLocation::current()) {
    if (!value) fail("expected a value, found none", where);
    return std::move(*value);
}

// The failure that a check raised last on the calling thread while it is still unwinding,
// or nothing. For the last words of a process that must abort, where the failure itself may
// be out of reach.
const CaseFailure* failure_in_flight();

// Drops what failure_in_flight keeps for the calling thread, once its failure was handled.
void forget_raised_failure();

// Fails unless left equals right, showing both texts in full, left first.
void check_equal(std::string_view left, std::string_view right, std::string_view message,
                 SourceLocation where = SourceLocation::current());

// Fails with the message for an operation that was expected to succeed.
[[noreturn]] void fail_unexpected(std::string_view what, const std::error_code& error,
                                  SourceLocation where = SourceLocation::current());

// The diagnostic rendering of an OS error: its text and its number.
std::string error_text(const std::error_code& error);

// Writes the failure report of a failure raised on the calling thread: into the
// thread's capture when there is one, else to standard error. Returns the report.
std::string write_failure_report(std::string_view message, std::string_view file, unsigned line,
                                 unsigned column);

// The runner's name for the calling thread ("<unnamed>" until one is given).
const std::string& current_thread_name();

// Names the calling thread for failure reports and, as far as the OS allows, for the OS.
void name_current_thread(std::string name, bool also_os_name = true);

// Source files as failure reports show them: relative, with the OS's separator.
std::string display_path(std::string_view compiled_path);

}  // namespace runner
