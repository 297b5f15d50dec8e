#include "runner/check.hpp"

#include "runner/failure_report.hpp"
#include "runner/text/escape.hpp"

namespace runner {

std::string error_text(const std::error_code& error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::string error_text(const platform::WriteResult& write) {
    if (write.folder_changed) return "its folder is no longer the directory made for it";
    if (write.found.empty()) return error_text(write.error);
    return "found " + write.found + " in its place";
}

// Never folded into its caller: the stack trace leaves out exactly this frame and the
// report's, so the frame of the failing check stays in it.
[[gnu::noinline]] void fail(std::string message, SourceLocation where) {
    std::string report =
        write_failure_report(message, display_path(where.file_name()), where.line(), where.column());
    // Must come before the throw: a failure raised while another unwinds ends the process, and
    // failure_in_flight then finds only what was kept here.
    keep_raised_failure(CaseFailure(message, where, report));
    throw CaseFailure(std::move(message), where, std::move(report));
}

void internal_error(std::string message, SourceLocation where) { fail(std::move(message), where); }

void check(bool ok, std::string_view message, SourceLocation where) {
    if (!ok) fail(std::string(message), where);
}

void check_equal(std::string_view left, std::string_view right, std::string_view message,
                 SourceLocation where) {
    if (left == right) return;
    std::string text = "assertion failed: left == right: ";
    text += message;
    text += "\n  left: " + text::quoted_excerpt(left);
    text += "\n right: " + text::quoted_excerpt(right);
    fail(std::move(text), where);
}

void fail_unexpected(std::string_view what, const std::error_code& error,
                     SourceLocation where) {
    std::string text = "unexpected error: ";
    text += what;
    text += ": " + error_text(error);
    fail(std::move(text), where);
}

// Calls fail itself, as the overload above does: a trace shows the same frames for both.
void fail_unexpected(std::string_view what, const platform::WriteResult& write, SourceLocation where) {
    std::string text = "unexpected error: ";
    text += what;
    text += ": " + error_text(write);
    fail(std::move(text), where);
}

}  // namespace runner
