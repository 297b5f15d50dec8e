#include "support/report_text.hpp"

#include "platform/platform.hpp"

namespace selftest {
namespace {

// A summary line with its run time as a placeholder.
std::optional<std::string> normalised_summary(std::string_view line) {
    constexpr std::string_view MARK = "; finished in ";
    const std::size_t at = line.find(MARK);
    if (!line.starts_with("test result: ") || at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + MARK.size());
    if (!take_number(rest) || !take(rest, ".") || !take_number(rest) || rest != "s") {
        return std::nullopt;
    }
    return std::string(line.substr(0, at + MARK.size())) + "Ns";
}

}  // namespace

const std::string SUITE_SOURCE = platform::executable_suffix() == ".exe" ? "tests\\primer_first_run.cpp"
                                                                          : "tests/primer_first_run.cpp";

const std::string_view PASSING_REPORT = R"(
running 7 tests
test brask_echo_commune_guard_skips_emission ... ok
test first_install_emits_primer_and_writes_sentinel ... ok
test no_sentinel_first_install_does_not_require_perch ... ok
test primer_body_contains_verbatim_blurb ... ok
test second_invocation_does_not_re_prompt ... ok
test sentinel_present_no_emit ... ok
test subagent_invocation_skips_primer ... ok

test result: ok. 7 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in Ns

)";

const std::string_view LISTING = R"(brask_echo_commune_guard_skips_emission: test
first_install_emits_primer_and_writes_sentinel: test
no_sentinel_first_install_does_not_require_perch: test
primer_body_contains_verbatim_blurb: test
second_invocation_does_not_re_prompt: test
sentinel_present_no_emit: test
subagent_invocation_skips_primer: test
)";

bool take(std::string_view& rest, std::string_view piece) {
    if (!rest.starts_with(piece)) return false;
    rest.remove_prefix(piece.size());
    return true;
}

bool take_number(std::string_view& rest) {
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    rest.remove_prefix(digits);
    return digits != 0;
}

std::optional<std::string> normalised_head(std::string_view line) {
    std::string_view rest = line;
    if (!take(rest, "thread '")) return std::nullopt;
    const std::size_t name_end = rest.find("' (");
    if (name_end == std::string_view::npos) return std::nullopt;
    const std::string_view name = rest.substr(0, name_end);
    rest.remove_prefix(name_end + 3);
    if (!take_number(rest) || !take(rest, ") panicked at ") || !take(rest, SUITE_SOURCE) ||
        !take(rest, ":") || !take_number(rest) || !take(rest, ":") || !take_number(rest) || rest != ":") {
        return std::nullopt;
    }
    return "thread '" + std::string(name) + "' (ID) panicked at " + SUITE_SOURCE + ":L:C:";
}

std::string normalised_report(std::string_view report) {
    std::string out;
    std::size_t start = 0;
    while (start < report.size()) {
        std::size_t end = report.find('\n', start);
        if (end == std::string_view::npos) end = report.size();
        const std::string_view line = report.substr(start, end - start);
        if (auto head = normalised_head(line)) {
            out += *head;
        } else if (auto summary = normalised_summary(line)) {
            out += *summary;
        } else {
            out += line;
        }
        if (end < report.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

}  // namespace selftest
