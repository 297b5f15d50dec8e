// A tool that plays brask but misbehaves on request, so the project's tests can watch the suite
// and the platform layer react to each fault. FAULT_TOOL in the environment names the faults as a
// comma-separated list of `name` or `name=value` items; without it the tool keeps the hook-check
// contract like the stand-in does. This file holds the order in which the faults act; what each
// does is in the file named after its part of the tool.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "fault_tool/faults.hpp"
#include "fault_tool/home.hpp"
#include "fault_tool/hook_check.hpp"
#include "fault_tool/output.hpp"
#include "fault_tool/processes.hpp"
#include "platform/environment.hpp"
#include "platform/path.hpp"
#include "platform/testing.hpp"
#include "tools/core/hook_contract.hpp"

namespace fault_tool {
namespace {

constexpr int CONFIG_ERROR_STATUS = 3;

// Opening a named pipe waits for a process that opens it the other way; the opens are all the
// meeting needs, so nothing is written or read.
void meet_at(std::string_view steps) {
    while (!steps.empty()) {
        const std::string_view step = steps.substr(0, steps.find(';'));
        steps.remove_prefix(std::min(steps.size(), step.size() + 1));
        const std::filesystem::path pipe(std::string(step.substr(2)));
        if (step.starts_with("r:")) {
            std::ifstream{pipe};
        } else {
            std::ofstream{pipe};
        }
    }
}

int run(int argc, char** argv) {
    Faults faults;
    if (const auto problem = parse_faults(tool_core::env_text("FAULT_TOOL"), faults)) {
        std::cerr << "fault_tool: FAULT_TOOL: " << *problem << '\n';
        return CONFIG_ERROR_STATUS;
    }
    if (faults.run.list_fds) {
        // Before anything of ours is opened: what is open now came with the process.
        std::string listing = "open descriptors:";
        for (const std::string& descriptor : platform::inherited_descriptors()) listing += " " + descriptor;
        std::cerr << listing << '\n';
    }
    for (const std::string& line : faults.run.stderr_lines) {
        std::cerr << line << '\n';
    }
    if (faults.run.no_read_stdin) {
        return faults.run.exit_status;
    }
    if (faults.output.flood_before_read) {
        write_repeated(std::cout, 'x', *faults.output.flood_before_read);
    }
    record_pid(faults.processes);
    join_suite_group(faults.processes);
    if (faults.run.hold_at) {
        const std::filesystem::path gate(*faults.run.hold_at);
        {
            std::ofstream held(gate);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            held << "released\n";
        }
        // Ends only once the test, having looked, opens the gate again to write.
        std::ifstream{gate}.get();
        return faults.run.exit_status;
    }
    if (faults.run.meet) meet_at(*faults.run.meet);
    const std::string input = tool_core::read_all_stdin();
    const bool hang = faults.run.hang || (faults.run.hang_from_run &&
                                          recorded_runs(faults.processes) >= *faults.run.hang_from_run);
    if (faults.processes.stop_suite && (!faults.processes.stop_from_run ||
                                        recorded_runs(faults.processes) >= *faults.processes.stop_from_run)) {
        stop_suite(*faults.processes.stop_suite);
        return faults.run.exit_status;
    }
    if (faults.run.no_output_at_all) {
        return faults.run.exit_status;
    }
    if (hang) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    if (faults.run.probe) {
        write_probe(argc, argv, input);
        return faults.run.exit_status;
    }
    if (argc != 2 || std::string_view(argv[1]) != "hook-check") {
        std::cerr << "usage: fault_tool hook-check\n";
        return tool_core::USAGE_STATUS;
    }
    write_before_hook_check(faults.output);
    hook_check(faults.hook, input);
    leave_in_home(faults.home);
    leave_processes(faults.processes);
    if (faults.run.kill_self) {
        std::cout.flush();
        std::abort();  // ends by a signal where the OS has them
    }
    write_floods(faults.output);
    return faults.run.exit_status;
}

}  // namespace
}  // namespace fault_tool

int main(int argc, char** argv) {
    platform::use_binary_stdio();
    try {
        return fault_tool::run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "fault_tool: " << error.what() << '\n';
        return 1;
    }
}
