// One child process as its OS runs it, beneath the OS-neutral loop of run_child. The loop
// decides every rule (the stop, the timeout, the output cap, the leftovers, the list of
// running children); each OS only starts, waits for, ends and reads its one child.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/children.hpp"
#include "platform/deadline.hpp"
#include "platform/process.hpp"

namespace platform::detail {

// What the child's last wait left known of it.
struct ChildState {
    bool ended = false;                     // the child has ended; its status is still to be taken
    bool outputs_closed = false;            // both outputs are at their end
    std::optional<ChildOutput> over_limit;  // an output went past the request's output_limit
};

// How our ends of the child's outputs are read; only the self-tests ask for anything else.
struct ChildReading {
    // Our end of stdout closes once at least this many bytes came, as a reader that stops
    // early would; the child's later writes then meet a broken pipe.
    std::optional<std::size_t> stdout_limit;
};

// The per-OS steps for one child. Every call but start comes after a start that succeeded.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    // Starts the child the request describes, and says in `listed` how the list of running
    // children can end it. Called with that list held, once the stop was found unset.
    virtual std::error_code start(const ChildSpec& request, RunningChild& listed) = 0;
    // Waits until something happens to the child, the deadline passes or the request's stop
    // is set, feeding its input and draining its outputs meanwhile, and tells what is known.
    virtual std::error_code wait(const Deadline& deadline, ChildState& state) = 0;
    // Tells whether the child itself has ended, whatever still holds its outputs.
    virtual bool ended() = 0;
    // Ends the child with all it started, and waits until the child itself has ended.
    virtual std::error_code end() = 0;
    // Ends what the ended child left running; its status is not taken yet.
    virtual void end_leftovers() = 0;
    // Takes the ended child's status; `taken` stays false while it runs. Called with the list
    // of running children held, so it never waits.
    virtual std::error_code take_status(ExitStatus& status, bool& taken) = 0;
    // Keeps what the child, ended at a timeout, left unread in its outputs.
    virtual void keep_leftover_output() = 0;
    // Hands over both outputs as read so far.
    virtual void take_outputs(ChildResult& result) = 0;
};

// This OS's child, reading its outputs as `reading` says.
std::unique_ptr<ChildProcess> make_child_process(const ChildReading& reading);

// The one child-run loop: runs the request through `child`, listed in `list` while it runs,
// with time read from `now`, as run_child promises.
std::error_code run_child_through(ChildProcess& child, ChildRegistry& list, const ChildSpec& request,
                                  const Deadline::Now& now, ChildResult& result);

}  // namespace platform::detail
