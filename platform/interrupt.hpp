// Requests to stop this process (a terminal's Ctrl+C, a signal), turned into an orderly end.
#pragma once

#include <chrono>
#include <functional>
#include <system_error>

namespace platform {

// Turns the requests to stop this process (POSIX: SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2,
// SIGALRM, SIGVTALRM, SIGIO, SIGPWR and SIGXCPU, each unless the process started with it
// ignored; Windows: the console's Ctrl+C, Ctrl+Break and close events) into an orderly end.
// Call it once, from the main thread, before any other thread starts. At the first request,
// on a thread of the watch's own, on_interrupt runs: it is expected to set the stop that
// every run_child observes, which ends the children, and to call interrupts_settled() once
// nothing it ran is left to tidy; the process then ends, even while its main thread is
// blocked writing. A second request ends every child and the process at once; so does no
// settling within `settle_within`, after on_unsettled ran on the watch's thread. The process
// may also end sooner by end_as_interrupted().
// Returns the system's refusal when the watch cannot start: the requests then end the
// process as they would end any program.
std::error_code watch_interrupts(std::function<void()> on_interrupt, std::function<void()> on_unsettled,
                                 std::chrono::milliseconds settle_within);

// Tells the watch that what the first request stopped has tidied up; safe from any thread,
// at any time, and more than once.
void interrupts_settled();

// Ends every child run_child is running, then the process as the first request would have
// ended it without the watch: POSIX
// raises the signal again with its default action (a shell then shows 128 + the signal),
// Windows exits with the status of a console interrupt (0xC000013A).
[[noreturn]] void end_as_interrupted();

}  // namespace platform
