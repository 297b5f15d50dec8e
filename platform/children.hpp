// The children run_child is running, written once for every OS, and the small per-OS seam
// beneath it. The list exists so that what ends the process can end every tool at once,
// and so that the POSIX reaper of what tools leave behind never takes the status of a
// child that a run_child still waits for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <vector>

#include "platform/process.hpp"

namespace platform::detail {

// A running child as its OS knows it: POSIX needs the process id alone; Windows ends it
// through its job, or through the process where the system would not put it in one.
struct RunningChild {
    std::uint64_t id = 0;
    void* process = nullptr;
    void* job = nullptr;
};

class ChildRegistry {
public:
    // Runs `start`, which starts one child and describes it, and lists that child in the same
    // step: nothing that looks at the list sees the child before it is listed. When the stop
    // was asked for already, nothing starts and the result is std::errc::interrupted.
    std::error_code start(const std::stop_token& stop, const std::function<std::error_code(RunningChild&)>& start);

    // Takes the child off the list when `take_status` says it took the child's status, in one
    // step with it: between the two no one may see the child's id free for another process.
    bool forget_when(std::uint64_t id, const std::function<bool()>& take_status);

    // Takes the child off the list, where nothing can reuse its id meanwhile (Windows: our
    // handle keeps the process's id taken).
    void forget(std::uint64_t id) {
        (void)forget_when(id, [] { return true; });
    }

    // Runs `look` with the list held still: no child starts or leaves it meanwhile. `look`
    // must never wait for a child.
    template <class Look>
    auto while_held(Look&& look) const {
        const std::lock_guard lock(mutex_);
        return look(running_);
    }

    // Ends every listed child with all it started, at once and without waiting: for the
    // last moments of a process that ends now.
    void end_all_now() const;

private:
    mutable std::mutex mutex_;
    std::vector<RunningChild> running_;
};

// The process's one list. Never destroyed: the process may end while a tool runs.
ChildRegistry& children();

// ---- per OS ----

// Ends the child and whatever the OS lets us reach through it: POSIX its process and its
// process group (a child that left its group is still ended); Windows its job, or the process
// alone. Never waits.
void end_child_tree(const RunningChild& child);

// Ends, without waiting, every process the process would otherwise leave running when it ends
// now: POSIX every child of ours, listed or not, with its group; Windows nothing more, since
// closing our job handles ends each job's processes.
void end_strays_now();

}  // namespace platform::detail
