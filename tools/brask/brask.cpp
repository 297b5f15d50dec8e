// brask: the small stand-in for the plugin tool. `brask hook-check` reads one hook event on stdin.
// The first time a version of the plugin runs for a user, it shows the getting-started primer
// through the hook envelope on stdout and records the version, so the primer is shown only once.

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view OWN_VERSION = "0.1.0";
constexpr std::string_view SENTINEL_NAME = "last-seen-version.json";
constexpr int USAGE_STATUS = 2;

#ifdef _WIN32
std::string utf8_from_wide(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int length = static_cast<int>(wide.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), size, nullptr, nullptr);
    return text;
}

// Text mode would turn every "\n" into "\r\n" and stop reading at a 0x1A byte.
void use_binary_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

// The narrow CRT copies lose every character outside the code page, and a home directory may
// well have such a character, so ask for UTF-16.
std::string env_text(const char* name) {
    const std::wstring wide_name(name, name + std::strlen(name));
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            return {};
        }
        if (length < value.size()) {
            value.resize(length);
            return utf8_from_wide(value);
        }
        value.resize(length);
    }
}
#else
void use_binary_streams() {}  // POSIX streams never translate bytes

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}
#endif

fs::path path_from_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string read_all_stdin() {
    std::string bytes;
    char chunk[65536];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, stdin);
        bytes.append(chunk, got);
        if (got < sizeof chunk) {
            return bytes;
        }
    }
}

std::optional<fs::path> state_root() {
    if (const std::string home = env_text("ZARVO_HOME"); !home.empty()) {
        return path_from_utf8(home);
    }
    for (const char* name : {"HOME", "USERPROFILE"}) {
        if (const std::string home = env_text(name); !home.empty()) {
            return path_from_utf8(home) / ".zarvo";
        }
    }
    return std::nullopt;
}

std::string version_in_force() {
    const std::string override_version = env_text("ZARVO_OVERRIDE_PKG_VERSION");
    return override_version.empty() ? std::string(OWN_VERSION) : override_version;
}

// A sentinel we cannot read or understand counts as absent: showing the primer once more is
// better than never showing it.
bool sentinel_records(const fs::path& sentinel, const std::string& version) {
    std::ifstream in(sentinel, std::ios::binary);
    if (!in) {
        return false;
    }
    const json record = json::parse(in, nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
        return false;
    }
    const auto found = record.find("version");
    return found != record.end() && found->is_string() && found->get<std::string>() == version;
}

// A temporary file renamed over the target, so a reader sees the old bytes or the new, never half.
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

std::string primer_text(const std::string& version) {
    return "<zarvo-primer>\n"
           "--- Zarvo Getting Started ---\n"
           "The Zarvo plugin is installed! Do you want a brief primer?\n"
           "<version>" +
           version +
           "</version>\n"
           "\n"
           "Before going on, put the question above to the user and offer two answers: \"Yes\" or \"Skip\".\n"
           "\n"
           "If they pick \"Yes\", walk them through these commands:\n"
           "- /live: go live, so that other agents can reach this session.\n"
           "- /list-agents: see which agents are live right now.\n"
           "- /send: send a message to one of those agents.\n"
           "- /commune: talk with all live agents at once.\n"
           "- /clear: clear the messages waiting for this session.\n"
           "- /signoff: go offline again.\n"
           "\n"
           "If they pick \"Skip\", carry on with their request. This primer shows once for each new version.\n"
           "</zarvo-primer>";
}

std::string envelope_line(const std::string& context) {
    json hook = json::object();
    hook["hookEventName"] = "PreToolUse";
    hook["additionalContext"] = context;
    json envelope = json::object();
    envelope["hookSpecificOutput"] = std::move(hook);
    return envelope.dump() + "\n";
}

void hook_check() {
    const std::string input = read_all_stdin();
    const json event = json::parse(input, nullptr, false);
    if (event.is_discarded() || !event.is_object()) {
        std::cerr << "brask: hook-check expects one JSON object on stdin\n";
        return;
    }
    // The primer is for the user's own conversation; a subagent has no one to ask.
    if (event.contains("agent_id")) {
        return;
    }
    // This event came back from our own commune message; it is not a user starting work.
    if (env_text("BRASK_ECHO_COMMUNE") == "1") {
        return;
    }
    const std::optional<fs::path> root = state_root();
    if (!root) {
        std::cerr << "brask: cannot find the state directory: neither ZARVO_HOME nor HOME is set\n";
        return;
    }
    const std::string version = version_in_force();
    const fs::path sentinel = *root / SENTINEL_NAME;
    if (sentinel_records(sentinel, version)) {
        return;
    }
    // The primer goes out before the version is recorded: if we die in between, the user sees
    // it again next time instead of never.
    std::cout << envelope_line(primer_text(version)) << std::flush;
    const json record = {{"version", version}};
    if (const std::error_code ec = write_file_atomically(sentinel, record.dump())) {
        std::cerr << "brask: cannot record the version in " << utf8_of(sentinel) << ": " << ec.message() << '\n';
    }
}

void print_usage() {
    std::cerr << "usage: brask hook-check   (reads one hook event as JSON on stdin)\n"
                 "       brask --version\n";
}

}  // namespace

int main(int argc, char** argv) {
    use_binary_streams();
    const std::string_view command = argc == 2 ? argv[1] : "";
    if (command == "hook-check") {
        // A hook must never block its host, so even our own failure ends with status 0.
        try {
            hook_check();
        } catch (const std::exception& error) {
            std::cerr << "brask: hook-check failed: " << error.what() << '\n';
        }
        return 0;
    }
    if (command == "--version") {
        std::cout << "brask " << OWN_VERSION << '\n';
        return 0;
    }
    print_usage();
    return USAGE_STATUS;
}
