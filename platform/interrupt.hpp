// Requests to stop this process (a terminal's Ctrl+C, a signal), turned into an orderly end.
#pragma once

#include <chrono>
#include <functional>

namespace platform {

// Turns the requests to stop this process (POSIX: SIGINT, SIGTERM and SIGHUP, each unless
// the process started with it ignored; Windows: the console's Ctrl+C, Ctrl+Break and close
// events) into an orderly end. Call it once, from the main thread, before any other thread
// starts. At the first request, on a thread of the watch's own, on_interrupt runs: it is
// expected to set the stop that every run_child observes, which ends the children, and the
// process is expected to tidy up and call end_as_interrupted(). A second request, or no end
// within `grace`, ends every child and the process at once.
void watch_interrupts(std::function<void()> on_interrupt, std::chrono::milliseconds grace);

// Ends every child run_child is running, then the process as the first request would have
// ended it without the watch: POSIX
// raises the signal again with its default action (a shell then shows 128 + the signal),
// Windows exits with the status of a console interrupt (0xC000013A).
[[noreturn]] void end_as_interrupted();

}  // namespace platform
