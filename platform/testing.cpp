/*
 * Gives tests direct access to the detail layer's child runs and tree walks, changing one thing on
 * the way in. A child run goes through detail::run_child_through with a child that either carries
 * a stdout limit or is wrapped so that a hook runs after its waits. A tree walk gets a pointer to
 * a detail::WalkObserver, which holds either the caller's hook or the flag to ignore mount ids.
 * Hook observers and children are locals of the call that makes them, while the mount-id variants
 * share one constant.
 */
#include "platform/testing.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "platform/child_process.hpp"
#include "platform/children.hpp"
#include "platform/tree_walk.hpp"

namespace platform {
namespace {

// This OS's child, with a call each time its wait returns.
class WatchedWaits final : public detail::ChildProcess {
public:
    // Takes ownership of the child but only refers to the hook, so the hook must outlive this
    // object.
    WatchedWaits(std::unique_ptr<detail::ChildProcess> child, const ChildWaitHook& hook)
        : child_(std::move(child)),
          hook_(hook) {}

    // Everything except wait goes straight to the wrapped child, so watching the waits changes no
    // other step of a run.
    std::error_code start(const ChildSpec& request, detail::RunningChild& listed) override {
        return child_->start(request, listed);
    }
    std::error_code wait(const Deadline& deadline, detail::ChildState& state) override {
        const std::error_code error = child_->wait(deadline, state);
        // A failed wait is passed on without calling the hook. An empty hook is skipped, since
        // calling an empty std::function throws std::bad_function_call.
        if (!error && hook_) hook_();
        return error;
    }
    bool ended() override { return child_->ended(); }
    std::error_code end() override { return child_->end(); }
    void end_leftovers() override { child_->end_leftovers(); }
    std::error_code take_status(ExitStatus& status, bool& taken) override {
        return child_->take_status(status, taken);
    }
    void keep_leftover_output() override { child_->keep_leftover_output(); }
    void take_outputs(ChildResult& result) override { child_->take_outputs(result); }

private:
    std::unique_ptr<detail::ChildProcess> child_;
    const ChildWaitHook& hook_;
};

// What the walks are handed where a test tells mount points as without mount ids.
const detail::WalkObserver IGNORING_MOUNT_IDS{{}, true};

}  // namespace

std::error_code run_child_reading_at_most(const ChildSpec& request, std::optional<std::size_t> stdout_limit,
                                          ChildResult& result) {
    // A limit of 0 is still a limit; only an empty optional means none. The child is owned here
    // because the run gets just a reference to it.
    const std::unique_ptr<detail::ChildProcess> child = detail::make_child_process({stdout_limit});
    return detail::run_child_through(*child, detail::children(), request, &Deadline::Clock::now, result);
}

std::error_code remove_tree_watched(const TreeWalkHook& hook, const std::filesystem::path& path) {
    // The walk's report in `left` ends here; the caller gets the error code alone.
    std::optional<LeftWhole> left;
    const detail::WalkObserver observer{hook};
    return detail::remove_tree_at(path, nullptr, left, &observer);
}

std::error_code tree_file_bytes_watched(const TreeWalkHook& hook, const std::filesystem::path& root,
                                        std::uint64_t& total, const std::stop_token& stop) {
    TreeSize size;
    const detail::WalkObserver observer{hook};
    const std::error_code error = detail::tree_file_bytes_at(root, size, stop, nullptr, &observer);
    // Written even when the walk fails, with whatever `size` holds by then, so check the error
    // before using the total.
    total = size.bytes;
    return error;
}

std::error_code copy_tree_watched(const TreeWalkHook& hook, const std::filesystem::path& from,
                                  const std::filesystem::path& to, std::uint64_t max_bytes,
                                  std::vector<LeftOut>& left_out, const std::stop_token& stop) {
    const detail::WalkObserver observer{hook};
    return detail::copy_tree_at(from, to, max_bytes, left_out, stop, nullptr, &observer);
}

WriteResult write_file_in_watched(const TreeWalkHook& hook, const std::filesystem::path& folder,
                                  const std::filesystem::path& name, std::string_view bytes, WriteMode mode) {
    const detail::WalkObserver observer{hook};
    return detail::write_file_in_at(folder, name, bytes, mode, nullptr, &observer);
}

std::error_code run_child_watching_waits(const ChildSpec& request, const ChildWaitHook& hook,
                                         ChildResult& result) {
    // A local, so the wrapper and the child it owns go away once the run has returned, while the
    // caller's hook is still alive.
    WatchedWaits child(detail::make_child_process({}), hook);
    return detail::run_child_through(child, detail::children(), request, &Deadline::Clock::now, result);
}

std::error_code tree_file_bytes_ignoring_mount_ids(const std::filesystem::path& root, TreeSize& size,
                                                   const std::stop_token& stop,
                                                   const TreeIdentity* expected) {
    return detail::tree_file_bytes_at(root, size, stop, expected, &IGNORING_MOUNT_IDS);
}

std::error_code copy_tree_ignoring_mount_ids(const std::filesystem::path& from,
                                             const std::filesystem::path& to, std::uint64_t max_bytes,
                                             std::vector<LeftOut>& left_out, const std::stop_token& stop,
                                             const TreeIdentity* expected) {
    return detail::copy_tree_at(from, to, max_bytes, left_out, stop, expected, &IGNORING_MOUNT_IDS);
}

std::error_code remove_tree_ignoring_mount_ids(const std::filesystem::path& path,
                                               const TreeIdentity* expected, std::optional<LeftWhole>& left) {
    return detail::remove_tree_at(path, expected, left, &IGNORING_MOUNT_IDS);
}

std::error_code tree_changed_ignoring_mount_ids(const std::filesystem::path& path,
                                                const TreeIdentity& expected,
                                                std::optional<LeftWholeWhy>& changed) {
    // `expected` is a reference here, as a comparison needs something to compare with; the walks
    // take a pointer and accept null.
    return detail::tree_changed_at(path, expected, changed, &IGNORING_MOUNT_IDS);
}

}  // namespace platform
