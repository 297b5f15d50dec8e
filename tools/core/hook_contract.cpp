#include "tools/core/hook_contract.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/path.hpp"

namespace tool_core {

namespace fs = std::filesystem;
using nlohmann::json;

std::string env_text(std::string_view name) { return platform::get_env(name).value_or(std::string()); }

std::string read_all_stdin() {
    std::string bytes;
    char chunk[65536];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, stdin);
        bytes.append(chunk, got);
        // A short count means end of input or a read error; both end the loop, and the bytes so
        // far are returned.
        if (got < sizeof chunk) {
            return bytes;
        }
    }
}

std::optional<fs::path> state_root() {
    if (const std::string home = env_text("ZARVO_HOME"); !home.empty()) {
        return platform::path_from_utf8(home);
    }
    // An empty variable counts as unset, so the search moves on. HOME=/home/u gives
    // /home/u/.zarvo, whereas ZARVO_HOME is used without a suffix.
    for (const char* name : {"HOME", "USERPROFILE"}) {
        if (const std::string home = env_text(name); !home.empty()) {
            return platform::path_from_utf8(home) / ".zarvo";
        }
    }
    return std::nullopt;
}

std::string version_in_force() {
    const std::string override_version = env_text("ZARVO_OVERRIDE_PKG_VERSION");
    return override_version.empty() ? std::string(OWN_VERSION) : override_version;
}

std::string sentinel_bytes(const std::string& version) {
    // The nested braces make a JSON object, not an array: 9.9.9 becomes {"version":"9.9.9"}, with
    // no final newline.
    const json record = {{"version", version}};
    return record.dump();
}

bool records_version(const std::optional<std::string>& bytes, const std::string& version) {
    if (!bytes) {
        return false;
    }
    // With exceptions off, malformed bytes give a discarded value instead of a throw.
    const json record = json::parse(*bytes, nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
        return false;
    }
    const auto found = record.find("version");
    return found != record.end() && found->is_string() && found->get<std::string>() == version;
}

std::optional<std::string> read_sentinel(const fs::path& root) {
    // Whoever can write to the root may put anything there: a link to a device that never
    // ends, a sparse file of any size, a pipe with no writer. None of them may hold a hook up.
    std::string bytes;
    if (platform::read_file_in(root, SENTINEL_NAME, bytes, SENTINEL_MAX_BYTES)) {
        return std::nullopt;
    }
    return bytes;
}

std::error_code write_file_atomically(const fs::path& target, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
        return ec;
    }
    // Two hooks may run at once, so each needs its own temporary name.
    std::random_device random;
    fs::path temp = target;
    temp += ".tmp-" + std::to_string(random()) + std::to_string(random());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
        }
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes buffered bytes, so a late write error shows up before the rename can
        // replace the old record.
        out.close();
        if (!out) {
            fs::remove(temp, ec);
            return std::make_error_code(std::errc::io_error);
        }
    }
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);  // the rename error is the one worth reporting
    }
    return ec;
}

}  // namespace tool_core
