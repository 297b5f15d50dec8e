// Running a piece of a test where file permissions bind, as they do for a user but not for root.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace selftest {

// What a piece of work returned and what it wrote to standard error.
struct BoundRun {
    std::string result;
    std::string stderr_bytes;
};

// A directory of its own for work that must meet file permissions: as root, where nothing
// stops a removal, the work runs in a child that has become the user nobody, and the
// directory is one that user owns and can reach; otherwise the work runs as this user.
// The directory is removed with everything in it when dropped.
class WherePermissionsBind {
public:
    // Makes the directory; throws std::system_error when it cannot.
    WherePermissionsBind();
    ~WherePermissionsBind();
    WherePermissionsBind(const WherePermissionsBind&) = delete;
    WherePermissionsBind& operator=(const WherePermissionsBind&) = delete;

    // Why the work cannot run where permissions bind here, or nothing when it can.
    const std::optional<std::string>& unavailable() const { return unavailable_; }

    const std::filesystem::path& path() const { return path_; }

    // Runs work, in a child working in the directory where one is needed, and returns its
    // result; work that throws gives "threw: " and the message.
    // The work must not use the test framework's checks: in a child they would go unseen.
    BoundRun run(const std::function<std::string()>& work);

private:
    std::filesystem::path path_;
    std::optional<std::string> unavailable_;
    bool as_other_user_ = false;
    unsigned user_ = 0;
    unsigned group_ = 0;
};

}  // namespace selftest
