/*
 * Changes the process environment and undoes it through a log of earlier values. Each change first
 * appends the variable's current value to saved_, and the destructor replays that log. An entry
 * without a value means the variable was unset, so restoring removes it.
 */
#include "support/scoped_env.hpp"

#include <system_error>

#include <gtest/gtest.h>

#include "platform/environment.hpp"

namespace selftest {

ScopedEnv::ScopedEnv(const std::vector<platform::EnvChange>& changes) {
    for (const platform::EnvChange& change : changes) set(change.name, change.value);
}

ScopedEnv::~ScopedEnv() {
    // Backwards, so a variable touched twice ends with the value from before the first time.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        // If X goes from a to b to c, the log holds a, then b; replaying writes b first and a
        // last.
        const auto& [name, value] = *it;
        const std::error_code error = value ? platform::set_env(name, *value) : platform::remove_env(name);
        EXPECT_FALSE(error) << "restoring " << name << ": " << error.message();
    }
}

void ScopedEnv::set(std::string_view name, std::optional<std::string_view> value) {
    // Must come before the change, or the new value would be saved as the old one.
    keep(name);
    const std::error_code error = value ? platform::set_env(name, *value) : platform::remove_env(name);
    EXPECT_FALSE(error) << "setting " << name << ": " << error.message();
}

void ScopedEnv::keep(std::string_view name) { saved_.emplace_back(name, platform::get_env(name)); }

std::vector<platform::EnvChange> temporary_directory_changes(const std::string& path) {
    return {{"TMPDIR", path}, {"TMP", path}, {"TEMP", path}};
}

}  // namespace selftest
