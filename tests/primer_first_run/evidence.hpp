// What a case keeps of its tool runs and of its home when the run asks for evidence of
// failed cases; all of it goes into the running case's evidence folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace primer {

// Writes run-N.stdin, run-N.stdout, run-N.stderr (the bytes exactly) and run-N.json (the
// command, the environment changes, the exit status, whether it timed out, the wall time),
// N counting the case's tool runs from 1. Does nothing when no evidence is kept.
void keep_run_evidence(const platform::ChildSpec& request, const platform::ChildResult& result,
                       std::chrono::nanoseconds wall_time);

// Tells whether the home must be kept when it is released: the case is failing, or every
// case keeps its evidence.
bool home_is_evidence(bool case_failing);

// The text of home.truncated: the files a copy of the home left out for the cap of
// max_bytes, each with its size, then the entries it never copies, each with what it is;
// empty when nothing was left out.
std::string home_truncated_text(std::uint64_t max_bytes, const std::vector<platform::LeftOut>& left_out);

// Puts the case home, the directory `made` names, into the evidence folder as home/: moved
// when its files fit within the cap, it holds no mount point and it can be moved, else
// copied within the cap, with home.truncated naming what was left out. A home that is no
// longer that directory is neither copied nor moved, and home.truncated says so. What
// cannot be kept is named in one line on standard error.
void keep_home_evidence(const std::filesystem::path& home, const platform::TreeIdentity& made);

}  // namespace primer
