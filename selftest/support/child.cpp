#include "support/child.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "platform/testing.hpp"

namespace selftest {
namespace {

// Far beyond any healthy run; it only turns a hung child into a failure instead of a hung test.
constexpr std::chrono::minutes RUN_LIMIT{2};
constexpr int NAME_ATTEMPTS = 100;

}  // namespace

std::string utf8_text(const std::filesystem::path& path) {
    return platform::utf8_of(path);
}

std::filesystem::path built_program(std::string_view name) {
    std::error_code error;
    const std::filesystem::path self = platform::current_executable(error);
    if (error) throw std::system_error(error, "finding the selftest executable");
    return self.parent_path() / (std::string(name) + std::string(platform::executable_suffix()));
}

ChildRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::vector<platform::EnvChange>& env_changes,
                     std::optional<std::size_t> stdout_limit) {
    platform::ChildSpec request;
    request.program = program;
    request.args = args;
    request.env_changes = env_changes;
    request.timeout = RUN_LIMIT;
    platform::ChildResult result;
    if (const std::error_code error = platform::run_child_reading_at_most(request, stdout_limit, result)) {
        throw std::system_error(error, "running " + utf8_text(program));
    }
    if (result.timed_out) {
        throw std::system_error(std::make_error_code(std::errc::timed_out),
                                utf8_text(program) + " was still running after two minutes");
    }
    return ChildRun{result.status, std::move(result.stdout_bytes), std::move(result.stderr_bytes)};
}

ScratchDirectory::ScratchDirectory() {
    std::random_device seed;
    std::error_code error;
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        path_ = platform::temp_directory() / ("selftest-scratch." + std::to_string(seed()));
        error = platform::create_private_directory(path_);
        if (error != std::errc::file_exists) break;
    }
    if (error) throw std::system_error(error, "creating the scratch directory " + text());
}

ScratchDirectory::~ScratchDirectory() {
    // A destructor cannot throw; a leftover directory still fails the test that made it.
    if (const std::error_code error = platform::remove_tree(path_)) {
        ADD_FAILURE() << "removing the scratch directory " << text() << ": " << error.message();
    }
}

std::string ScratchDirectory::text() const { return utf8_text(path_); }

std::vector<std::string> ScratchDirectory::entries() const {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(path_, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(utf8_text(it->path().filename()));
    }
    if (error) throw std::system_error(error, "listing the scratch directory " + text());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace selftest
