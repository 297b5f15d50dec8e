#include "platform/testing.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/child_process.hpp"
#include "platform/child_wait_hook.hpp"
#include "platform/children.hpp"
#include "platform/tree_walk.hpp"

namespace platform {

std::error_code run_child_reading_at_most(const ChildSpec& request, std::optional<std::size_t> stdout_limit,
                                          ChildResult& result) {
    const std::unique_ptr<detail::ChildProcess> child = detail::make_child_process({stdout_limit});
    return detail::run_child_through(*child, detail::children(), request, &Deadline::Clock::now, result);
}

std::error_code remove_tree_watched(const TreeWalkHook& hook, const std::filesystem::path& path) {
    std::optional<LeftWhole> left;
    return detail::remove_tree_at(path, nullptr, left, &hook);
}

std::error_code tree_file_bytes_watched(const TreeWalkHook& hook, const std::filesystem::path& root,
                                        std::uint64_t& total, const std::stop_token& stop) {
    TreeSize size;
    const std::error_code error = detail::tree_file_bytes_at(root, size, stop, nullptr, &hook);
    total = size.bytes;
    return error;
}

std::error_code copy_tree_watched(const TreeWalkHook& hook, const std::filesystem::path& from,
                                  const std::filesystem::path& to, std::uint64_t max_bytes,
                                  std::vector<LeftOut>& left_out, const std::stop_token& stop) {
    return detail::copy_tree_at(from, to, max_bytes, left_out, stop, nullptr, &hook);
}

WriteResult write_file_in_watched(const TreeWalkHook& hook, const std::filesystem::path& folder,
                                  const std::filesystem::path& name, std::string_view bytes, WriteMode mode) {
    return detail::write_file_in_at(folder, name, bytes, mode, nullptr, &hook);
}

void set_child_wait_hook(ChildWaitHook hook) {
    detail::CHILD_WAIT_HOOK.store(hook, std::memory_order_release);
}

}  // namespace platform
