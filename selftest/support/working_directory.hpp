// Moving this process into another working directory for the length of a test.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

namespace selftest {

// Makes the directory the working directory and goes back to the old one when dropped.
// Drop it before the directory is removed: some systems keep a working directory in use.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& directory)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(directory);
    }
    ~WorkingDirectory() {
        std::error_code error;
        std::filesystem::current_path(previous_, error);
        EXPECT_FALSE(error) << "going back to " << previous_ << ": " << error.message();
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

}  // namespace selftest
