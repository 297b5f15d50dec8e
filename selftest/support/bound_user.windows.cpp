#include "support/bound_user.hpp"

#include <iostream>
#include <random>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/path.hpp"

namespace selftest {

// Windows has no root whose removals nothing stops: an open file stays whoever removes it,
// so the work runs here, as this user.
WherePermissionsBind::WherePermissionsBind() {
    std::random_device seed;
    std::error_code error;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = platform::temp_directory() / ("selftest-bound." + std::to_string(seed()));
        error = platform::create_private_directory(path_);
        if (error != std::errc::file_exists) break;
    }
    if (error) throw std::system_error(error, "creating " + platform::utf8_of(path_));
}

WherePermissionsBind::~WherePermissionsBind() {
    // A destructor cannot throw; a leftover directory still fails the test that made it.
    if (const std::error_code error = platform::remove_tree(path_)) {
        ADD_FAILURE() << "removing " << platform::utf8_of(path_) << ": " << error.message();
    }
}

BoundRun WherePermissionsBind::run(const std::function<std::string()>& work) {
    BoundRun run;
    testing::internal::CaptureStderr();
    try {
        run.result = work();
    } catch (const std::exception& error) {
        run.result = std::string("threw: ") + error.what();
    }
    std::cerr.flush();
    run.stderr_bytes = testing::internal::GetCapturedStderr();
    return run;
}

}  // namespace selftest
