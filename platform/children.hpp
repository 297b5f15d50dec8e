// Between the interrupt watch and the child-process runner of the same OS.
#pragma once

namespace platform::detail {

// From now on run_child starts no child, and each one waiting on a child ends it and
// returns std::errc::interrupted.
void refuse_children();

}  // namespace platform::detail
