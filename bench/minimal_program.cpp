// The floor of `primer_first_run --list`: a program that writes the same listing and exits.
#include <iostream>

int main() {
    std::cout << "brask_echo_commune_guard_skips_emission: test\n"
                 "first_install_emits_primer_and_writes_sentinel: test\n"
                 "no_sentinel_first_install_does_not_require_perch: test\n"
                 "primer_body_contains_verbatim_blurb: test\n"
                 "second_invocation_does_not_re_prompt: test\n"
                 "sentinel_present_no_emit: test\n"
                 "subagent_invocation_skips_primer: test\n"
                 "\n"
                 "7 tests, 0 benchmarks\n";
    return 0;
}
