// How a case fails: a raised CaseFailure carrying its message and where the check stood.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "runner/case_failure.hpp"
#include "runner/source_location.hpp"

namespace runner {

// The diagnostic rendering of an OS error: its text and its number.
std::string error_text(const std::error_code& error);

// The diagnostic of a failed write: what was found in the file's place when the write was
// refused for it ("found a symbolic link in its place"), or that its folder was replaced,
// else the OS error's.
std::string error_text(const platform::WriteResult& write);

// Writes the failure report for the calling thread, then raises the failure.
[[noreturn]] void fail(std::string message,
                       SourceLocation where = SourceLocation::current());

// Reports a broken invariant of the runner itself as a failure of the calling thread and
// raises it; the run then ends with status 101.
[[noreturn]] void internal_error(std::string message, SourceLocation where = SourceLocation::current());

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

// Fails unless left equals right, showing both texts in full, left first.
void check_equal(std::string_view left, std::string_view right, std::string_view message,
                 SourceLocation where = SourceLocation::current());

// Fails with the message for an operation that was expected to succeed.
[[noreturn]] void fail_unexpected(std::string_view what, const std::error_code& error,
                                  SourceLocation where = SourceLocation::current());

// The same for a write that failed or was refused, with error_text's diagnostic.
[[noreturn]] void fail_unexpected(std::string_view what, const platform::WriteResult& write,
                                  SourceLocation where = SourceLocation::current());

}  // namespace runner
