#include "fault_tool/processes.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "platform/testing.hpp"
#include "tools/core/hook_contract.hpp"

namespace fault_tool {
namespace {

namespace fs = std::filesystem;

// A process that outlives us while holding our standard output open.
void leave_background_process(const ProcessFaults& faults) {
    std::cout.flush();
    std::string copy_faults = "hang";
    if (faults.pid_file) copy_faults += ",pid_file=" + *faults.pid_file;
    platform::leave_process_holding_stdio({"FAULT_TOOL", copy_faults});
}

// A process in a session of its own, out of our process group, still holding our standard
// output (unless quiet) and writing into the home for as long as it lives (at most a minute,
// so a suite that fails to end it leaves nothing running for long).
void leave_session_process(const ProcessFaults& faults, bool quiet) {
    std::cout.flush();
    const std::error_code ec = platform::fork_into_own_session(
        [&] { record_pid(faults); },
        [] {
            const fs::path home = tool_core::env_text("HOME");
            for (int second = 0; second < 60; ++second) {
                std::ofstream(home / "daemon-was-here", std::ios::app) << second << '\n';
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        },
        !quiet);
    if (ec == std::errc::not_supported) throw std::runtime_error("setsid_daemon: no sessions on this system");
    if (ec) throw std::runtime_error("setsid_daemon: no pipe");
}

}  // namespace

void record_pid(const ProcessFaults& faults) {
    if (!faults.pid_file) return;
    std::ofstream(fs::path(*faults.pid_file), std::ios::app) << platform::current_process_id() << '\n';
}

std::size_t recorded_runs(const ProcessFaults& faults) {
    if (!faults.pid_file) return 0;
    std::ifstream in{fs::path(*faults.pid_file)};
    std::size_t runs = 0;
    for (std::string line; std::getline(in, line);) ++runs;
    return runs;
}

void join_suite_group(const ProcessFaults& faults) {
    if (!faults.leave_group) return;
    // Into the suite's own group, which a process may join within its session: a kill of
    // the group the tool was started in no longer reaches it.
    if (const std::error_code ec = platform::join_parent_process_group()) {
        throw std::runtime_error("leave_group: " + ec.message());
    }
}

void leave_processes(const ProcessFaults& faults) {
    if (faults.daemon) leave_background_process(faults);
    if (faults.setsid_daemon || faults.quiet_setsid_daemon)
        leave_session_process(faults, faults.quiet_setsid_daemon);
}

void stop_suite(platform::StopRequest request) {
    const std::error_code ec = platform::send_stop_request(request);
    if (ec == std::errc::not_supported) {
        throw std::runtime_error("stop_suite: only INT has a console event on this system");
    }
    if (ec) throw std::runtime_error("stop_suite: the request could not be sent: " + ec.message());
    // Waits to be ended by the suite; a suite that fails to do so is not kept waiting for ever
    // by what it left running.
    std::this_thread::sleep_for(std::chrono::minutes(1));
}

}  // namespace fault_tool
