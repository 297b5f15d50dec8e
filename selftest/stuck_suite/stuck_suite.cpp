// A suite for interrupted runs whose main thread is blocked writing the report, which only the
// interrupt watch can then end: one case's failure fills a report pipe, and beside it runs a
// case that leaves as soon as its run stops (`settles`) or one that never ends (`stuck`, and
// `stuck_too` for a second name). POSIX only.
//   STUCK_GATE: a pipe either of the two writes the suite's process id into once it runs.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "runner/case.hpp"
#include "runner/check.hpp"
#include "runner/entry.hpp"
#include "runner/stop.hpp"

namespace {

runner::BodyResult floods() {
    std::cout << std::string(1 << 20, 'x') << '\n';
    runner::fail("floods");
}

void announce() {
    if (const char* gate = std::getenv("STUCK_GATE")) std::ofstream(gate) << ::getpid() << '\n';
}

runner::BodyResult settles() {
    announce();
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock hold(mutex);
    (void)woken.wait(hold, runner::case_stop(), [] { return false; });
    runner::abandon_case();
}

runner::BodyResult stuck() {
    announce();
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

constexpr runner::CaseDescriptor CASES[] = {make_case("floods", floods), make_case("settles", settles),
                                            make_case("stuck", stuck), make_case("stuck_too", stuck)};
constexpr auto REGISTRY = runner::registry_of(CASES);

}  // namespace

int main(int argc, char** argv) { return runner::run_main(argc, argv, REGISTRY); }
