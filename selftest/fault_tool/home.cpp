/*
 * Plants links and pipes at the paths asked for, then fills the state root with the other
 * leftovers. The plants need no state root and so come first; without a root the function stops
 * after them. A plant, file, link, pipe or mount that fails is named on standard error, and the
 * steps after it still run.
 */
#include "fault_tool/home.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <system_error>

#include "fault_tool/output.hpp"
#include "platform/path.hpp"
#include "platform/testing.hpp"
#include "tools/core/hook_contract.hpp"

namespace fault_tool {

namespace {

void make_plant(const Plant& plant, const std::optional<std::string>& target) {
    const std::filesystem::path at = platform::path_from_utf8(plant.path);
    std::error_code error;
    // Nothing is planted into a missing folder or over an existing entry, and neither case is
    // reported. symlink_status looks at the entry itself, so a link whose target is gone still
    // counts as existing.
    if (!std::filesystem::is_directory(at.parent_path(), error) ||
        std::filesystem::exists(std::filesystem::symlink_status(at, error)))
        return;
    const std::filesystem::path to = platform::path_from_utf8(target.value_or(""));
    // Each case sets error afresh, since the checks above may have left it set for a path that
    // does not exist yet.
    switch (plant.kind) {
    case PlantKind::link: error = platform::make_file_link(at, to); break;
    // The existing file comes first here, the reverse of make_file_link above.
    case PlantKind::hard_link: std::filesystem::create_hard_link(to, at, error); break;
    case PlantKind::fifo: error = platform::make_fifo(at); break;
    }
    if (error) std::cerr << "fault_tool: could not plant " << plant.path << ": " << error.message() << '\n';
}

}  // namespace

void leave_in_home(const HomeFaults& faults) {
    for (const Plant& plant : faults.plants) make_plant(plant, faults.plant_target);
    const std::optional<std::filesystem::path> root = tool_core::state_root();
    if (!root) return;
    if (faults.deep_tree) {
        // Deeper than one call may name.
        platform::make_directory_chain(*root, *faults.deep_tree);
    }
    if (faults.home_file) {
        std::ofstream file(*root / "big", std::ios::binary);
        // The file ends up one byte longer than asked, for the line break: 4 gives "bbbb\n".
        write_repeated(file, 'b', *faults.home_file);
        if (!file.flush()) std::cerr << "fault_tool: could not write big\n";
    }
    if (faults.link_out) {
        if (const std::error_code error = platform::make_directory_link(
                *root / "outside", platform::path_from_utf8(*faults.link_out))) {
            std::cerr << "fault_tool: could not make the link: " << error.message() << '\n';
        }
    }
    if (faults.home_fifo) {
        if (const std::error_code error = platform::make_fifo(*root / "pipe")) {
            std::cerr << "fault_tool: could not make the pipe: " << error.message() << '\n';
        }
    }
    // As a fixture that forgot to unmount would leave them; last, so the mount over the home
    // hides all the run wrote there.
    if (faults.bind_mount) {
        std::error_code error;
        // An mnt that is already a directory is no error, so one left by an earlier run is mounted
        // on again.
        std::filesystem::create_directory(*root / "mnt", error);
        if (!error) error = platform::bind_mount(platform::path_from_utf8(*faults.bind_mount), *root / "mnt");
        if (error) std::cerr << "fault_tool: could not mount on mnt: " << error.message() << '\n';
    }
    if (faults.bind_over_home) {
        if (const std::error_code error =
                platform::bind_mount(platform::path_from_utf8(*faults.bind_over_home), *root)) {
            std::cerr << "fault_tool: could not mount over the home: " << error.message() << '\n';
        }
    }
}

}  // namespace fault_tool
