// A suite whose one case fails again while its first failure unwinds, which nothing can
// catch: the process aborts, and the tests read what it wrote on the way out.
#include <array>
#include <iostream>

#include "runner/case.hpp"
#include "runner/check.hpp"
#include "runner/entry.hpp"

namespace {

// Fails when it goes out of scope, as a guard whose release goes wrong would.
struct FailingGuard {
    ~FailingGuard() noexcept(false) { runner::fail("the guard could not be released"); }
};

runner::BodyResult fails_while_failing() {
    std::cout << "written before the failures\n";
    FailingGuard guard;
    runner::fail("the first failure");
}

constexpr runner::CaseDescriptor make_case() {
    runner::CaseDescriptor descriptor;
    descriptor.name = "fails_while_failing";
    descriptor.kind = runner::CaseKind::integration;
    descriptor.body = fails_while_failing;
    return descriptor;
}

constexpr runner::CaseDescriptor CASES[] = {make_case()};
constexpr std::array<const runner::CaseDescriptor*, 1> REGISTRY = {&CASES[0]};

}  // namespace

int main(int argc, char** argv) { return runner::run_main(argc, argv, REGISTRY); }
