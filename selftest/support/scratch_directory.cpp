/*
 * Creates a randomly named directory, lists it on request and deletes its tree on destruction. The
 * constructor settles path_, which the other members then rely on.
 */
#include "support/scratch_directory.hpp"

#include <algorithm>
#include <random>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/path.hpp"
#include "support/child.hpp"

namespace selftest {
namespace {

constexpr int NAME_ATTEMPTS = 100;

}  // namespace

ScratchDirectory::ScratchDirectory() {
    std::random_device seed;
    std::error_code error;
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        path_ = platform::temp_directory() / ("selftest-scratch." + std::to_string(seed()));
        error = platform::create_private_directory(path_);
        // Only a name already taken is worth another try with a new random number; success and any
        // other error both end the loop.
        if (error != std::errc::file_exists) break;
    }
    // After 100 taken names the error is still file_exists, so running out of attempts throws here
    // too.
    if (error) throw std::system_error(error, "creating the scratch directory " + text());
}

ScratchDirectory::~ScratchDirectory() {
    // A destructor cannot throw; a leftover directory still fails the test that made it.
    if (const std::error_code error = platform::remove_tree(path_)) {
        ADD_FAILURE() << "removing the scratch directory " << text() << ": " << error.message();
    }
}

std::string ScratchDirectory::text() const { return platform::utf8_of(path_); }

std::vector<std::string> ScratchDirectory::entries() const {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(path_, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(platform::utf8_of(it->path().filename()));
    }
    // A failed open or step also ends the loop, so without this check an unreadable directory
    // would look empty or cut short.
    if (error) throw std::system_error(error, "listing the scratch directory " + text());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace selftest
