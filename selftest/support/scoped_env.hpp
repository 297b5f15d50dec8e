// Changing this process's environment for the length of a test.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace selftest {

// Sets and removes variables of this process and, when dropped, puts back every variable it
// touched as it was before, so the next test starts from the same environment. A change or
// a restoration the OS refuses fails the test.
class ScopedEnv {
public:
    ScopedEnv() = default;
    // Applies the changes in order.
    explicit ScopedEnv(const std::vector<platform::EnvChange>& changes);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Gives the variable this value, or removes it when there is none.
    void set(std::string_view name, std::optional<std::string_view> value);

    // Puts the variable back as it is now, for a test that changes it by other means.
    void keep(std::string_view name);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The changes that point the system temporary directory at path: each OS reads its own
// variable for it, so all of them are set.
std::vector<platform::EnvChange> temporary_directory_changes(const std::string& path);

}  // namespace selftest
