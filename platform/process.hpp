// Child processes: started from an argument vector, fed, drained and waited for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// How a child process ended.
struct ExitStatus {
    std::uint32_t code = 0;  // the exit code; meaningful when signal == 0
    int signal = 0;          // the signal that killed the child, or 0

    bool success() const { return signal == 0 && code == 0; }
};

// Renders the status for a diagnosis, with the exit code in decimal
// ("exit status: 2", or "signal: 9 (SIGKILL)" for a child killed by a signal).
std::string describe(const ExitStatus& status);

// One change to the child's environment: set name to value, or remove it when the
// value is absent. For each name only the last change counts.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

struct ChildSpec {
    std::filesystem::path program;
    // Whether a bare program name (no directory part) is looked up on PATH, as a command
    // typed in a shell is. Otherwise the program is the file at that path, relative to the
    // working directory when it is not absolute, and no search picks another one.
    bool search_path = false;
    std::vector<std::string> args;  // without the program itself
    std::vector<EnvChange> env_changes;
    std::string stdin_bytes;  // written whole, then the child's stdin is closed
    std::optional<std::chrono::milliseconds> timeout;  // none: wait without limit
    // Whether what the child started and left running is ended once the child has ended;
    // otherwise it may outlive the child, and this process too.
    bool end_leftovers = false;
    // The most bytes taken from each output. A child that writes more to either is ended
    // with all it started, as at a timeout, and the result says which output went past.
    std::optional<std::size_t> output_limit;
    // Once set, the child is ended with all it started (or never started) and run_child
    // returns std::errc::interrupted.
    std::stop_token stop;
};

enum class ChildOutput { standard_output, standard_error };

struct ChildResult {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool timed_out = false;  // the child outlived the timeout and was killed
    // At the timeout the child had ended, but a process it started still held an output open.
    bool output_held = false;
    // The output that went past the request's output_limit, if one did; it holds its first
    // output_limit bytes.
    std::optional<ChildOutput> over_limit;
};

// Runs the program directly (never through a shell; a bare name is looked up on PATH only
// with search_path) with this process's environment plus the changes, feeds stdin while
// draining both outputs, and waits for the end.
// A child that exits without reading its input is no error. Only a failure to start
// or to wait for the child returns an error, and std::errc::interrupted once the request's
// stop is set: the child is then ended, or never started.
// When the timeout or the stop ends a child, every process it started ends too, even one
// that left its group or session (Windows: its job; Linux: this process is a subreaper, so
// they come back to it); with end_leftovers so does what it left running when it ended.
std::error_code run_child(const ChildSpec& request, ChildResult& result);

}  // namespace platform
