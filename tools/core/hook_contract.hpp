// What every program that plays brask shares of the hook-check contract: where the state
// lives, which version is in force, how the sentinel records it, and how it is written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tool_core {

inline constexpr std::string_view OWN_VERSION = PRIMER_VERSION;  // the project's, from the build
inline constexpr std::string_view SENTINEL_NAME = "last-seen-version.json";
inline constexpr int USAGE_STATUS = 2;

// The variable's value as UTF-8, or "" when it is not set.
std::string env_text(std::string_view name);

// Every byte of standard input, up to its end.
std::string read_all_stdin();

// The directory that holds the sentinel: ZARVO_HOME, else ".zarvo" in HOME or USERPROFILE;
// nothing when none of them is set.
std::optional<std::filesystem::path> state_root();

// ZARVO_OVERRIDE_PKG_VERSION when it is set and not empty, else our own version.
std::string version_in_force();

// The sentinel's bytes exactly as the contract writes them for the version.
std::string sentinel_bytes(const std::string& version);

// Tells whether sentinel bytes record this version. Bytes that are missing or not a JSON
// object with a string "version" record none: showing the primer once more is better than
// never showing it.
bool records_version(const std::optional<std::string>& bytes, const std::string& version);

// The most bytes a sentinel is read to: one larger records no version.
inline constexpr std::size_t SENTINEL_MAX_BYTES = 64 * 1024;

// The bytes of the sentinel in the state root, or nothing when there is no regular file of
// that name in the root itself (a link, whether the root's own last name or the file's, is
// never followed, nor a pipe waited on) or it is larger than SENTINEL_MAX_BYTES.
std::optional<std::string> read_sentinel(const std::filesystem::path& root);

// Writes the bytes to a temporary file beside the target and renames it over the target, so
// a reader sees the old bytes or the new, never half; makes the missing directories first.
std::error_code write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tool_core
