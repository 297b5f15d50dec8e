// Between the portable half of Thread and the half of each OS.
#pragma once

namespace platform::detail {

// Runs a new thread's body under its name; takes ownership of `start`, which
// Thread::start made. Called first thing on the new thread.
void run_thread(void* start) noexcept;

}  // namespace platform::detail
