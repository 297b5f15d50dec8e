// A suite with a case that never ends, stop or no stop, beside one whose failure fills a
// report pipe: an interrupted run of it outlives its settling with its main thread blocked
// writing, and only the interrupt watch can end it. POSIX only.
//   STUCK_GATE: a pipe the never-ending case writes the suite's process id into once it runs.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <string>

#include "runner/case.hpp"
#include "runner/check.hpp"
#include "runner/entry.hpp"

namespace {

runner::CaseResult floods() {
    std::cout << std::string(1 << 20, 'x') << '\n';
    runner::fail("floods");
}

runner::CaseResult stuck() {
    if (const char* gate = std::getenv("STUCK_GATE")) std::ofstream(gate) << ::getpid() << '\n';
    std::promise<void> never;
    never.get_future().wait();
    return {};
}

constexpr runner::CaseDescriptor make_case(std::string_view name, runner::CaseBody body) {
    runner::CaseDescriptor descriptor;
    descriptor.name = name;
    descriptor.kind = runner::CaseKind::integration;
    descriptor.body = body;
    return descriptor;
}

constexpr runner::CaseDescriptor CASES[] = {make_case("floods", floods), make_case("stuck", stuck)};
constexpr auto REGISTRY = runner::registry_of(CASES);

}  // namespace

int main(int argc, char** argv) { return runner::run_main(argc, argv, REGISTRY); }
