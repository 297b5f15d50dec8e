/*
 * Splits the process's environment into name and value pairs, and merges a list of changes into it
 * to make a child's. Both work on the raw entries from environment_entries and leave the rules for
 * names to the per-OS helpers. The merge reduces the changes to one per name, walks the inherited
 * entries, then appends the names it did not meet there.
 */
#include "platform/environment.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/environment_entries.hpp"
#include "platform/holds_nul.hpp"
#include "platform/process.hpp"

namespace platform {

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> result;
    std::vector<std::string> entries;
    if (detail::environment_entries(entries)) return result;
    for (const std::string& entry : entries) {
        const std::size_t eq = detail::env_name_length(entry);
        if (eq == std::string::npos) {
            result.emplace_back(entry, std::string());
        } else {
            result.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
        }
    }
    return result;
}

std::error_code detail::child_environment(const std::vector<EnvChange>& changes,
                                          std::vector<std::string>& entries) {
    std::vector<const EnvChange*> last;  // the change that counts, per name, in first-seen order
    for (const EnvChange& change : changes) {
        // Every change is checked, even one that a later change of the same name replaces, and a
        // refusal comes before entries is touched.
        if (!valid_env_name(change.name) || (change.value && holds_nul(*change.value)))
            return std::make_error_code(std::errc::invalid_argument);
        auto same = std::find_if(last.begin(), last.end(), [&](const EnvChange* seen) {
            return env_names_equal(seen->name, change.name);
        });
        if (same == last.end()) {
            last.push_back(&change);
        } else {
            *same = &change;
        }
    }

    std::vector<std::string> inherited;
    if (const std::error_code error = environment_entries(inherited)) return error;
    // Marks the names already dealt with, removals included, so a repeated inherited entry is
    // dropped. With A=1, B=2, A=3 inherited and A changed to 9, the child gets A=9, B=2.
    std::vector<bool> placed(last.size(), false);
    for (std::string& entry : inherited) {
        // For an entry without a separator the length is npos, so the whole entry is the name.
        const std::string_view name = std::string_view(entry).substr(0, env_name_length(entry));
        auto changed = std::find_if(last.begin(), last.end(), [&](const EnvChange* change) {
            return env_names_equal(change->name, name);
        });
        if (changed == last.end()) {
            entries.push_back(std::move(entry));
            continue;
        }
        const auto index = static_cast<std::size_t>(changed - last.begin());
        if (!placed[index] && (*changed)->value)
            entries.push_back((*changed)->name + '=' + *(*changed)->value);
        placed[index] = true;
    }
    for (std::size_t i = 0; i < last.size(); ++i) {
        // Removing a name that was not inherited adds nothing.
        if (!placed[i] && last[i]->value) entries.push_back(last[i]->name + '=' + *last[i]->value);
    }
    return {};
}

}  // namespace platform
