/*
 * Holds the expected texts as constants, in the form normalised_report produces, so they match its
 * placeholders and not raw output.
 */
#include "support/report_text.hpp"

#include "platform/path.hpp"

namespace selftest {

// Built at run time during static initialisation, so initialisers in other source files must not
// rely on it. normalised_report matches it as a prefix to find check positions.
const std::string SUITE_SOURCE = platform::executable_suffix() == ".exe" ? "tests\\primer_first_run.cpp"
                                                                          : "tests/primer_first_run.cpp";

// The newline right after the opening parenthesis is part of the text: the report begins and ends
// with an empty line.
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

}  // namespace selftest
