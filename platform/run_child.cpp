// The child-run rules, written once for every OS over the one-child steps of child_process.hpp.
#include <cstdint>
#include <system_error>

#include "platform/child_process.hpp"
#include "platform/children.hpp"
#include "platform/process.hpp"

namespace platform {

namespace detail {

namespace {

// Owns a listed child: unless the run took its status, the child is ended and its status
// taken on the way out, so no early return leaves it running, a zombie, or on the list.
class ListedChild {
public:
    ListedChild(ChildProcess& child, ChildRegistry& list, std::uint64_t id)
        : child_(child),
          list_(list),
          id_(id) {}
    ~ListedChild() {
        if (taken_) return;
        // Nothing more to do when even this fails: the error that brought us here is the one told.
        (void)child_.end();
        ExitStatus ignored;
        (void)take_status(ignored);
        // Never left listed by a run that is over: the list would end it, or name it, later.
        if (!taken_) list_.forget(id_);
    }
    ListedChild(const ListedChild&) = delete;
    ListedChild& operator=(const ListedChild&) = delete;

    // Takes the status and the child off the list in one step, so no one sees its id free
    // for another process meanwhile. Returns whether it was taken (false: it still runs).
    std::error_code take_status(ExitStatus& status) {
        std::error_code error;
        taken_ = list_.forget_when(id_, [&] {
            bool taken = false;
            error = child_.take_status(status, taken);
            return !error && taken;
        });
        return error;
    }
    bool taken() const { return taken_; }

private:
    ChildProcess& child_;
    ChildRegistry& list_;
    std::uint64_t id_;
    bool taken_ = false;
};

}  // namespace

std::error_code run_child_through(ChildProcess& child, ChildRegistry& list, const ChildSpec& request,
                                  const Deadline::Now& now, ChildResult& result) {
    result = ChildResult{};
    RunningChild listed;
    if (const std::error_code error = list.start(request.stop, [&](RunningChild& started) {
            const std::error_code failed = child.start(request, started);
            listed = started;
            return failed;
        }))
        return error;
    ListedChild owned(child, list, listed.id);
    const Deadline deadline(request.timeout, now);
    const std::error_code interrupted = std::make_error_code(std::errc::interrupted);

    // At a timeout, a stop or an output past the cap nothing the child started may run on,
    // even what left its group or session.
    auto end_everything = [&]() -> std::error_code {
        if (const std::error_code error = child.end()) return error;
        child.end_leftovers();
        const std::error_code error = owned.take_status(result.status);
        if (!error && !owned.taken()) return std::make_error_code(std::errc::no_child_process);
        return error;
    };

    ChildState state;
    for (;;) {
        if (state.ended && state.outputs_closed) {
            // Before its status is taken, while the ids it leaves cannot name anyone else's.
            if (request.end_leftovers) child.end_leftovers();
            if (const std::error_code error = owned.take_status(result.status)) return error;
            if (owned.taken()) break;
            state.ended = false;  // not gone after all: wait for it again
        }
        if (request.stop.stop_requested()) {
            if (const std::error_code error = end_everything()) return error;
            return interrupted;
        }
        if (deadline.passed()) {
            result.output_held = child.ended();
            if (const std::error_code error = end_everything()) return error;
            if (request.stop.stop_requested()) return interrupted;
            child.keep_leftover_output();
            child.take_outputs(result);
            result.timed_out = true;
            return {};
        }
        if (const std::error_code error = child.wait(deadline, state)) return error;
        if (state.over_limit) {
            if (const std::error_code error = end_everything()) return error;
            if (request.stop.stop_requested()) return interrupted;
            child.take_outputs(result);
            result.over_limit = state.over_limit;
            return {};
        }
    }
    // Once the stop is set no result is taken, not even from a child that ended by itself a
    // moment before: the run that asked for it is ending.
    if (request.stop.stop_requested()) return interrupted;
    child.take_outputs(result);
    return {};
}

}  // namespace detail

std::error_code run_child(const ChildSpec& request, ChildResult& result) {
    const std::unique_ptr<detail::ChildProcess> child = detail::make_child_process({});
    return detail::run_child_through(*child, detail::children(), request, &Deadline::Clock::now, result);
}

}  // namespace platform
