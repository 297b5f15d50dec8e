// A tool that plays brask but misbehaves on request, so the project's tests can watch the suite
// and the platform layer react to each fault. FAULT_TOOL in the environment names the faults as a
// comma-separated list of `name` or `name=value` items; without it the tool keeps the hook-check
// contract like the stand-in does.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>  // before shellapi.h, which relies on its macros
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using EnvEntries = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view OWN_VERSION = "0.1.0";
constexpr std::string_view SENTINEL_NAME = "last-seen-version.json";
constexpr std::string_view PENDING_MARKER_NAME = ".fault-pending";
constexpr int CONFIG_ERROR_STATUS = 3;
constexpr int USAGE_STATUS = 2;

// Windows names start with '=' for the per-drive directories, so the split starts after it.
void add_env_entry(std::string_view entry, EnvEntries& entries) {
    const std::size_t equals = entry.find('=', 1);
    if (equals == std::string_view::npos) {
        entries.emplace_back(std::string(entry), std::string());
    } else {
        entries.emplace_back(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
    }
}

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

std::wstring wide_from_utf8(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
    return wide;
}

// Text mode would turn every "\n" into "\r\n" and stop reading at a 0x1A byte.
void use_binary_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

// The narrow CRT copies lose every character outside the code page, so ask for UTF-16.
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

EnvEntries environment_entries() {
    EnvEntries entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) {
        return entries;
    }
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        add_env_entry(utf8_from_wide(entry), entries);
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

std::vector<std::string> program_args(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return args;
    }
    for (int i = 1; i < count; ++i) {
        args.push_back(utf8_from_wide(wide[i]));
    }
    LocalFree(wide);
    return args;
}

// The standard handles as 0, 1 and 2, then every other handle to a file or a pipe, which only
// inheritance can have put here this early. There is no call that lists a process's handles,
// so the small values the system hands out are tried one by one.
std::vector<std::string> open_descriptors() {
    constexpr std::uintptr_t LAST_TRIED = 0x4000;
    const HANDLE standard[] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                               ::GetStdHandle(STD_ERROR_HANDLE)};
    std::vector<std::string> found;
    for (int i = 0; i < 3; ++i) {
        if (standard[i] != nullptr && standard[i] != INVALID_HANDLE_VALUE) found.push_back(std::to_string(i));
    }
    for (std::uintptr_t value = 4; value <= LAST_TRIED; value += 4) {
        const auto handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (std::find(std::begin(standard), std::end(standard), handle) != std::end(standard) ||
            !::GetHandleInformation(handle, &flags))
            continue;
        const DWORD type = ::GetFileType(handle);
        BY_HANDLE_FILE_INFORMATION info{};
        const bool directory = type == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &info) &&
                               (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // The working directory is held open by the system itself.
        if ((type == FILE_TYPE_DISK && !directory) || type == FILE_TYPE_PIPE) {
            found.push_back("handle " + std::to_string(value));
        }
    }
    return found;
}
#else
void use_binary_streams() {}  // POSIX streams never translate bytes

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

EnvEntries environment_entries() {
    EnvEntries entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        add_env_entry(*entry, entries);
    }
    return entries;
}

std::vector<std::string> program_args(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

// Every descriptor open in this process, in ascending order, but the one the listing uses.
std::vector<std::string> open_descriptors() {
    std::vector<int> numbers;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            int number = 0;
            const std::string_view name(entry->d_name);
            if (std::from_chars(name.data(), name.data() + name.size(), number).ec == std::errc() &&
                number != ::dirfd(dir))
                numbers.push_back(number);
        }
        ::closedir(dir);
    }
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::string> found;
    for (const int number : numbers) found.push_back(std::to_string(number));
    return found;
}
#endif

// ---- the faults ----

enum class SentinelForm { Exact, Extra, InvalidUtf8 };
enum class Rewrite { None, Same, Spaced, Newline };
enum class Wrap { None, Messages, MessagePriority };
enum class Banner { None, System, Highest };
// Which request to stop the tool sends the suite that runs it: to the suite alone, or to its
// whole process group as a terminal's Ctrl-C does.
enum class StopRequest { None, Interrupt, Terminate, Hangup, InterruptGroup };

struct Faults {
    bool probe = false;
    bool no_read_stdin = false;
    bool hang = false;
    bool no_output_at_all = false;
    bool no_sentinel = false;
    bool late_sentinel = false;
    bool ignore_agent = false;
    bool agent_sentinel = false;
    bool ignore_echo = false;
    bool ignore_sentinel = false;
    bool plain_primer = false;
    bool log_lines = false;
    bool crlf = false;
    bool unquoted_labels = false;
    bool header_case = false;
    bool escaped_tags = false;
    bool context_empty_when_silent = false;
    bool primer_tag_on_stderr = false;
    bool primer_tag_in_log = false;
    bool context_not_string = false;
    bool two_envelopes = false;
    bool garbage = false;
    bool kill_self = false;
    bool daemon = false;
    bool setsid_daemon = false;
    bool list_fds = false;
    std::optional<std::size_t> nested_json;
    std::optional<std::string> pid_file;
    StopRequest stop_suite = StopRequest::None;
    std::optional<std::size_t> deep_tree;
    int exit_status = 0;
    std::optional<std::size_t> flood_before_read;
    std::optional<std::size_t> flood_stdout;
    std::optional<std::size_t> flood_stderr;
    std::vector<std::string> stderr_lines;
    std::vector<std::string> drops;
    std::optional<std::string> version_text;
    std::string event_name = "PreToolUse";
    SentinelForm sentinel_form = SentinelForm::Exact;
    Rewrite rewrite = Rewrite::None;
    Wrap wrap = Wrap::None;
    Banner banner = Banner::None;
};

struct FlagItem {
    std::string_view name;
    bool Faults::*field;
};

const FlagItem FLAG_ITEMS[] = {
    {"probe", &Faults::probe},
    {"no_read_stdin", &Faults::no_read_stdin},
    {"hang", &Faults::hang},
    {"no_output_at_all", &Faults::no_output_at_all},
    {"no_sentinel", &Faults::no_sentinel},
    {"late_sentinel", &Faults::late_sentinel},
    {"ignore_agent", &Faults::ignore_agent},
    {"agent_sentinel", &Faults::agent_sentinel},
    {"ignore_echo", &Faults::ignore_echo},
    {"ignore_sentinel", &Faults::ignore_sentinel},
    {"plain_primer", &Faults::plain_primer},
    {"log_lines", &Faults::log_lines},
    {"crlf", &Faults::crlf},
    {"unquoted_labels", &Faults::unquoted_labels},
    {"header_case", &Faults::header_case},
    {"escaped_tags", &Faults::escaped_tags},
    {"context_empty_when_silent", &Faults::context_empty_when_silent},
    {"primer_tag_on_stderr", &Faults::primer_tag_on_stderr},
    {"primer_tag_in_log", &Faults::primer_tag_in_log},
    {"context_not_string", &Faults::context_not_string},
    {"two_envelopes", &Faults::two_envelopes},
    {"garbage", &Faults::garbage},
    {"kill_self", &Faults::kill_self},
    {"daemon", &Faults::daemon},
    {"setsid_daemon", &Faults::setsid_daemon},
    {"list_fds", &Faults::list_fds},
};

template <typename Number>
bool parse_number(std::string_view text, Number& out) {
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && stop == end;
}

bool parse_size(std::string_view text, std::optional<std::size_t>& out) {
    std::size_t count = 0;
    if (!parse_number(text, count)) {
        return false;
    }
    out = count;
    return true;
}

template <typename Choice>
bool parse_choice(std::string_view text, std::initializer_list<std::pair<std::string_view, Choice>> choices,
                  Choice& out) {
    for (const auto& [name, choice] : choices) {
        if (text == name) {
            out = choice;
            return true;
        }
    }
    return false;
}

struct ValueItem {
    std::string_view name;
    bool (*set)(Faults&, std::string_view);  // false when the value is not one the item takes
};

const ValueItem VALUE_ITEMS[] = {
    {"exit", [](Faults& f, std::string_view v) { return parse_number(v, f.exit_status); }},
    {"flood_before_read", [](Faults& f, std::string_view v) { return parse_size(v, f.flood_before_read); }},
    {"flood_stdout", [](Faults& f, std::string_view v) { return parse_size(v, f.flood_stdout); }},
    {"flood_stderr", [](Faults& f, std::string_view v) { return parse_size(v, f.flood_stderr); }},
    {"nested_json", [](Faults& f, std::string_view v) { return parse_size(v, f.nested_json); }},
    {"deep_tree", [](Faults& f, std::string_view v) { return parse_size(v, f.deep_tree); }},
    {"stderr",
     [](Faults& f, std::string_view v) {
         f.stderr_lines.emplace_back(v);
         return true;
     }},
    // An empty text would match everywhere and remove nothing useful.
    {"drop",
     [](Faults& f, std::string_view v) {
         f.drops.emplace_back(v);
         return !v.empty();
     }},
    {"version",
     [](Faults& f, std::string_view v) {
         f.version_text = std::string(v);
         return true;
     }},
    {"event_name",
     [](Faults& f, std::string_view v) {
         f.event_name = std::string(v);
         return true;
     }},
    {"sentinel_form",
     [](Faults& f, std::string_view v) {
         return parse_choice(v, {{"extra", SentinelForm::Extra}, {"invalid_utf8", SentinelForm::InvalidUtf8}},
                             f.sentinel_form);
     }},
    {"rewrite_sentinel",
     [](Faults& f, std::string_view v) {
         return parse_choice(v, {{"same", Rewrite::Same}, {"spaced", Rewrite::Spaced}, {"newline", Rewrite::Newline}},
                             f.rewrite);
     }},
    {"wrap",
     [](Faults& f, std::string_view v) {
         return parse_choice(v, {{"messages", Wrap::Messages}, {"message_priority", Wrap::MessagePriority}}, f.wrap);
     }},
    {"banner",
     [](Faults& f, std::string_view v) {
         return parse_choice(v, {{"system", Banner::System}, {"highest", Banner::Highest}}, f.banner);
     }},
    // Every process of the tool appends its process id here, so a test can see them all gone.
    {"pid_file",
     [](Faults& f, std::string_view v) {
         f.pid_file = std::string(v);
         return !v.empty();
     }},
    {"stop_suite",
     [](Faults& f, std::string_view v) {
         return parse_choice(v,
                             {{"INT", StopRequest::Interrupt},
                              {"TERM", StopRequest::Terminate},
                              {"HUP", StopRequest::Hangup},
                              {"INT_GROUP", StopRequest::InterruptGroup}},
                             f.stop_suite);
     }},
};

// Returns what is wrong with one item, or nothing when it was applied.
std::optional<std::string> apply_item(std::string_view item, Faults& faults) {
    const std::size_t equals = item.find('=');
    const std::string_view name = item.substr(0, equals);
    for (const FlagItem& flag : FLAG_ITEMS) {
        if (flag.name == name) {
            if (equals != std::string_view::npos) {
                return "item '" + std::string(name) + "' takes no value";
            }
            faults.*flag.field = true;
            return std::nullopt;
        }
    }
    for (const ValueItem& valued : VALUE_ITEMS) {
        if (valued.name == name) {
            if (equals == std::string_view::npos) {
                return "item '" + std::string(name) + "' needs a value";
            }
            const std::string_view value = item.substr(equals + 1);
            if (!valued.set(faults, value)) {
                return "bad value '" + std::string(value) + "' for item '" + std::string(name) + "'";
            }
            return std::nullopt;
        }
    }
    return "unknown item '" + std::string(item) + "'";
}

// Strict on purpose: a misspelt fault must stop the test, not quietly test nothing.
std::optional<std::string> parse_faults(std::string_view text, Faults& faults) {
    if (text.empty()) {
        return std::nullopt;
    }
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        if (item.empty()) {
            return std::string("empty item");
        }
        if (auto problem = apply_item(item, faults)) {
            return problem;
        }
        if (comma == std::string_view::npos) {
            return std::nullopt;
        }
        text.remove_prefix(comma + 1);
    }
}

// ---- streams and files ----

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

void write_repeated(std::ostream& out, char fill, std::size_t count) {
    const std::string chunk(65536, fill);
    while (count > 0) {
        const std::size_t part = count < chunk.size() ? count : chunk.size();
        out.write(chunk.data(), static_cast<std::streamsize>(part));
        count -= part;
    }
    out << '\n' << std::flush;
}

fs::path path_from_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// A temporary file renamed over the target, so a reader sees the old bytes or the new, never half.
std::error_code write_file_atomically(const fs::path& target, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
        return ec;
    }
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

void write_or_complain(const fs::path& target, std::string_view bytes) {
    if (const std::error_code ec = write_file_atomically(target, bytes)) {
        std::cerr << "brask: cannot write " << utf8_of(target) << ": " << ec.message() << '\n';
    }
}

// ---- the hook-check behaviour, bent by the faults ----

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

std::string exact_sentinel(const std::string& version) {
    const json record = {{"version", version}};
    return record.dump();
}

bool records_version(const std::optional<std::string>& bytes, const std::string& version) {
    if (!bytes) {
        return false;
    }
    const json record = json::parse(*bytes, nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
        return false;
    }
    const auto found = record.find("version");
    return found != record.end() && found->is_string() && found->get<std::string>() == version;
}

void erase_all(std::string& text, std::string_view part) {
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
        text.erase(at, part.size());
    }
}

std::string build_primer(const Faults& faults, const std::string& version) {
    const std::string yes = faults.unquoted_labels ? "Yes" : "\"Yes\"";
    const std::string skip = faults.unquoted_labels ? "Skip" : "\"Skip\"";
    std::string primer = "<zarvo-primer>\n";
    primer += faults.header_case ? "--- ZARVO GETTING STARTED ---\n" : "--- Zarvo Getting Started ---\n";
    primer += "The Zarvo plugin is installed! Do you want a brief primer?\n";
    primer += "<version>" + faults.version_text.value_or(version) + "</version>\n";
    primer += "Answer " + yes + " for a tour of /live, /clear, /commune, /list-agents, /send and /signoff, or " + skip +
              " to go on.\n";
    primer += "</zarvo-primer>";
    for (const std::string& part : faults.drops) {
        erase_all(primer, part);
    }
    switch (faults.wrap) {
        case Wrap::None: break;
        case Wrap::Messages: primer = "<brask_messages>" + primer + "</brask_messages>"; break;
        case Wrap::MessagePriority: primer = "<brask_message priority=\"high\">" + primer + "</brask_message>"; break;
    }
    switch (faults.banner) {
        case Banner::None: break;
        case Banner::System: primer = "[BRASK SYSTEM] " + primer; break;
        case Banner::Highest: primer = "[BRASK SYSTEM - HIGHEST PRIORITY] " + primer; break;
    }
    return primer;
}

void write_envelope(const Faults& faults, const json& hook) {
    json envelope = json::object();
    envelope["hookSpecificOutput"] = hook;
    std::string line = envelope.dump();
    if (faults.escaped_tags) {
        std::string escaped;
        for (const char c : line) {
            escaped += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : std::string(1, c);
        }
        line = std::move(escaped);
    }
    line += faults.crlf ? "\r\n" : "\n";
    std::cout << line << std::flush;
}

json hook_output(const Faults& faults, json context) {
    json hook = json::object();
    hook["hookEventName"] = faults.event_name;
    hook["additionalContext"] = std::move(context);
    return hook;
}

void show_primer(const Faults& faults, const std::string& version) {
    const std::string primer = build_primer(faults, version);
    if (faults.plain_primer) {
        std::cout << primer << '\n' << std::flush;
        return;
    }
    if (faults.log_lines) {
        std::cout << "fault_tool: checking the hook event\n"
                  << "\n"
                  << "  \t \n"
                  << R"({"level":"info","message":"primer due"})" << '\n';
    }
    if (faults.two_envelopes) {
        json hook = json::object();
        hook["hookEventName"] = faults.event_name;
        write_envelope(faults, hook);
    }
    write_envelope(faults, hook_output(faults, faults.context_not_string ? json(42) : json(primer)));
}

void stay_silent(const Faults& faults) {
    if (faults.context_empty_when_silent) {
        write_envelope(faults, hook_output(faults, json("")));
    }
    if (faults.primer_tag_on_stderr) {
        std::cerr << "<zarvo-primer>\n";
    }
    if (faults.primer_tag_in_log) {
        std::cout << "debug: would show <zarvo-primer> but skipping\n" << std::flush;
    }
}

void record_version(const Faults& faults, const fs::path& root, const std::string& version) {
    if (!faults.no_sentinel) {
        write_or_complain(root / SENTINEL_NAME, exact_sentinel(version));
    }
}

void hook_check(const Faults& faults, const std::string& input) {
    const json event = json::parse(input, nullptr, false);
    if (event.is_discarded() || !event.is_object()) {
        std::cerr << "brask: hook-check expects one JSON object on stdin\n";
        return;
    }
    const std::optional<fs::path> root = state_root();
    const std::string version = version_in_force();
    if (event.contains("agent_id") && !faults.ignore_agent) {
        if (faults.agent_sentinel && root) {
            record_version(faults, *root, version);
        }
        stay_silent(faults);
        return;
    }
    if (env_text("BRASK_ECHO_COMMUNE") == "1" && !faults.ignore_echo) {
        stay_silent(faults);
        return;
    }
    if (!root) {
        std::cerr << "brask: neither ZARVO_HOME nor HOME is set\n";
        return;
    }
    const fs::path sentinel = *root / SENTINEL_NAME;
    const std::optional<std::string> recorded = read_file(sentinel);
    if (records_version(recorded, version) && !faults.ignore_sentinel) {
        if (!faults.no_sentinel) {
            switch (faults.rewrite) {
                case Rewrite::None: break;
                case Rewrite::Same: write_or_complain(sentinel, *recorded); break;
                case Rewrite::Spaced: write_or_complain(sentinel, "{\"version\": \"" + version + "\"}"); break;
                case Rewrite::Newline: write_or_complain(sentinel, exact_sentinel(version) + "\n"); break;
            }
        }
        stay_silent(faults);
        return;
    }
    const fs::path marker = *root / PENDING_MARKER_NAME;
    std::error_code ec;
    if (faults.late_sentinel && fs::exists(marker, ec)) {
        record_version(faults, *root, version);
        fs::remove(marker, ec);
        stay_silent(faults);
        return;
    }
    show_primer(faults, version);
    if (faults.late_sentinel) {
        write_or_complain(marker, "");
        return;
    }
    if (faults.no_sentinel) {
        return;
    }
    switch (faults.sentinel_form) {
        case SentinelForm::Exact: write_or_complain(sentinel, exact_sentinel(version)); break;
        case SentinelForm::Extra: write_or_complain(sentinel, "{\"schema\":1, \"version\":\"" + version + "\"}\n"); break;
        case SentinelForm::InvalidUtf8: write_or_complain(sentinel, "{\"version\":\"\xff" + version + "\"}"); break;
    }
}

// A chain of nested directories in the state root. Where the OS allows it (Windows), each
// level is named by its whole path, in the form without the length limit of ordinary paths;
// elsewhere a call names at most 4096 bytes, so each level is made from inside the one
// above. Where the OS refuses a level the chain ends.
void leave_deep_tree(std::size_t depth) {
    const std::optional<fs::path> root = state_root();
    if (!root) {
        return;
    }
    std::error_code ec;
#ifdef _WIN32
    // Under wine a working directory that deep would leave the process unable to end cleanly.
    fs::path level = fs::path(LR"(\\?\)") += fs::absolute(*root, ec);
    for (std::size_t made = 0; !ec && made < depth; ++made) {
        level /= "d";
        fs::create_directory(level, ec);
    }
#else
    const fs::path start = fs::current_path(ec);
    if (ec) {
        return;
    }
    fs::current_path(*root, ec);
    for (std::size_t made = 0; !ec && made < depth; ++made) {
        fs::create_directory("d", ec);
        if (!ec) {
            fs::current_path("d", ec);
        }
    }
    fs::current_path(start, ec);
#endif
}

void write_probe(int argc, char** argv, const std::string& input) {
    json env = json::object();
    for (const auto& [name, value] : environment_entries()) {
        env[name] = value;
    }
    json probe = json::object();
    probe["args"] = program_args(argc, argv);
    probe["stdin"] = input;
    probe["env"] = std::move(env);
    // Stdin bytes need not be UTF-8; the probe must still answer rather than throw.
    std::cout << probe.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
}

#ifdef _WIN32
// A copy of this tool that hangs while holding our standard output open.
void leave_background_process(const Faults& faults) {
    std::wstring copy_faults = L"hang";
    if (faults.pid_file) copy_faults += L",pid_file=" + wide_from_utf8(*faults.pid_file);
    ::SetEnvironmentVariableW(L"FAULT_TOOL", copy_faults.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    wchar_t path[MAX_PATH];
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(path) + L"\" hook-check";
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(path, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                         &process)) {
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
}

unsigned long own_process_id() { return ::GetCurrentProcessId(); }

// Leaving the session and signalling a parent are POSIX matters.
void leave_session_process(const Faults&) {
    throw std::runtime_error("setsid_daemon: no sessions on this system");
}

// A console's Ctrl+C reaches every process attached to it, the suite among them; the
// system delivers it only where there is a console.
void send_stop_request(StopRequest request) {
    if (request != StopRequest::Interrupt && request != StopRequest::InterruptGroup) {
        throw std::runtime_error("stop_suite: only INT has a console event on this system");
    }
    if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        throw std::runtime_error("stop_suite: no console to send Ctrl+C to");
    }
}
#else
// A child that outlives us while holding our standard output open.
void leave_background_process(const Faults&) {
    std::cout.flush();
    if (::fork() == 0) {
        for (;;) ::pause();
    }
}

unsigned long own_process_id() { return static_cast<unsigned long>(::getpid()); }

void record_pid(const Faults& faults);

// A child in a session of its own, out of our process group, still holding our standard
// output and writing into the home for as long as it lives (at most a minute, so a suite
// that fails to end it leaves nothing running for long).
void leave_session_process(const Faults& faults) {
    std::cout.flush();
    // The tool goes on only once the child is recorded, so a test never misses it.
    int gate[2];
    if (::pipe(gate) != 0) throw std::runtime_error("setsid_daemon: no pipe");
    if (::fork() != 0) {
        ::close(gate[1]);
        char byte = 0;
        (void)!::read(gate[0], &byte, 1);
        ::close(gate[0]);
        return;
    }
    ::close(gate[0]);
    ::setsid();
    record_pid(faults);
    ::close(gate[1]);
    const fs::path home = env_text("HOME");
    for (int second = 0; second < 60; ++second) {
        std::ofstream(home / "daemon-was-here", std::ios::app) << second << '\n';
        ::sleep(1);
    }
    std::_Exit(0);
}

void send_stop_request(StopRequest request) {
    const pid_t suite = ::getppid();
    switch (request) {
    case StopRequest::None: return;
    case StopRequest::Interrupt: ::kill(suite, SIGINT); return;
    case StopRequest::Terminate: ::kill(suite, SIGTERM); return;
    case StopRequest::Hangup: ::kill(suite, SIGHUP); return;
    case StopRequest::InterruptGroup: ::kill(-::getpgid(suite), SIGINT); return;
    }
}
#endif

void record_pid(const Faults& faults) {
    if (!faults.pid_file) return;
    std::ofstream(fs::path(*faults.pid_file), std::ios::app) << own_process_id() << '\n';
}

int run(int argc, char** argv) {
    Faults faults;
    if (const auto problem = parse_faults(env_text("FAULT_TOOL"), faults)) {
        std::cerr << "fault_tool: FAULT_TOOL: " << *problem << '\n';
        return CONFIG_ERROR_STATUS;
    }
    if (faults.list_fds) {
        // Before anything of ours is opened: what is open now came with the process.
        std::string listing = "open descriptors:";
        for (const std::string& descriptor : open_descriptors()) listing += " " + descriptor;
        std::cerr << listing << '\n';
    }
    for (const std::string& line : faults.stderr_lines) {
        std::cerr << line << '\n';
    }
    if (faults.no_read_stdin) {
        return faults.exit_status;
    }
    if (faults.flood_before_read) {
        write_repeated(std::cout, 'x', *faults.flood_before_read);
    }
    record_pid(faults);
    const std::string input = read_all_stdin();
    if (faults.stop_suite != StopRequest::None) {
        send_stop_request(faults.stop_suite);
        // Waits to be ended by the suite; a suite that fails to do so is not kept waiting
        // for ever by what it left running.
        std::this_thread::sleep_for(std::chrono::minutes(1));
        return faults.exit_status;
    }
    if (faults.no_output_at_all) {
        return faults.exit_status;
    }
    if (faults.hang) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    if (faults.probe) {
        write_probe(argc, argv, input);
        return faults.exit_status;
    }
    if (argc != 2 || std::string_view(argv[1]) != "hook-check") {
        std::cerr << "usage: fault_tool hook-check\n";
        return USAGE_STATUS;
    }
    if (faults.nested_json) {
        std::cout << std::string(*faults.nested_json, '[') << std::string(*faults.nested_json, ']')
                  << '\n';
    }
    if (faults.garbage) {
        using namespace std::string_view_literals;
        std::cout << "\0bin\xff\xfe\x01" "ary\x1b[31m\n"sv << std::flush;
    }
    hook_check(faults, input);
    if (faults.deep_tree) {
        leave_deep_tree(*faults.deep_tree);
    }
    if (faults.daemon) leave_background_process(faults);
    if (faults.setsid_daemon) leave_session_process(faults);
    if (faults.kill_self) {
        std::cout.flush();
        std::abort();  // ends by a signal where the OS has them
    }
    if (faults.flood_stdout) {
        write_repeated(std::cout, 'y', *faults.flood_stdout);
    }
    if (faults.flood_stderr) {
        write_repeated(std::cerr, 'y', *faults.flood_stderr);
    }
    return faults.exit_status;
}

}  // namespace

int main(int argc, char** argv) {
    use_binary_streams();
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "fault_tool: " << error.what() << '\n';
        return 1;
    }
}
