// A private directory for a test to work in, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace selftest {

// A new private directory in the system temporary directory, removed with everything in it
// when dropped.
class ScratchDirectory {
public:
    // Creates the directory; throws std::system_error when it cannot.
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // The path as UTF-8 text, for an argument or an environment variable.
    std::string text() const;

    // The names of the entries directly inside, sorted; throws std::system_error when unreadable.
    std::vector<std::string> entries() const;

private:
    std::filesystem::path path_;
};

}  // namespace selftest
