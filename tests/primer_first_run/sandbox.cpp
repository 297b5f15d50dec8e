#include "tests/primer_first_run/sandbox.hpp"

#include <exception>
#include <mutex>
#include <random>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/path.hpp"
#include "platform/terminal.hpp"
#include "runner/check.hpp"
#include "runner/settings.hpp"
#include "runner/stop.hpp"
#include "runner/text/escape.hpp"
#include "tests/primer_first_run/evidence.hpp"

namespace primer {
namespace {

constexpr std::string_view NAME_CHARACTERS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int NAME_ATTEMPTS = 1000;

std::string random_home_name() {
    // One generator for the process, seeded once: every case runs on a new thread, which
    // would seed a generator of its own anew.
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, NAME_CHARACTERS.size() - 1);
    std::string name = ".tmp";
    const std::lock_guard lock(mutex);
    for (int i = 0; i < 6; ++i) name += NAME_CHARACTERS[pick(generator)];
    return name;
}

void put_back(std::string_view name, const std::optional<std::string>& saved) {
    // Restoring a value this process held a moment ago cannot meaningfully fail, and a
    // destructor has no way to report it.
    if (saved) {
        (void)platform::set_env(name, *saved);
    } else {
        (void)platform::remove_env(name);
    }
}

// The home of the case on this thread. A plain pointer: a thread-local with a destructor
// could hold up the process's end on some systems.
thread_local const CaseHome* CURRENT_HOME = nullptr;

}  // namespace

EnvLock ENV_LOCK;

EnvLock::Token::Token(EnvLock& lock) : lock_(lock), failures_at_start_(std::uncaught_exceptions()) {
    const std::stop_token stop = runner::case_stop();
    bool taken = false;
    {
        // Made before the lock is taken and gone after it is let go: the wake takes the lock,
        // and may run at once, on this thread, when the run stopped already.
        const std::stop_callback wake(stop, [&lock] {
            { const std::lock_guard held(lock.mutex_); }
            lock.freed_.notify_all();
        });
        std::unique_lock held(lock_.mutex_);
        lock_.freed_.wait(held, [&] { return !lock_.held_ || stop.stop_requested(); });
        // No case starts once the run stops, however long it has waited.
        taken = !stop.stop_requested();
        if (taken) lock_.held_ = true;
    }
    if (!taken) runner::abandon_case();
}

EnvLock::Token::~Token() {
    // A case that leaves because its run stops has not failed.
    if (std::uncaught_exceptions() > failures_at_start_ && !runner::case_abandoned()) lock_.poisoned_.store(true);
    {
        const std::lock_guard held(lock_.mutex_);
        lock_.held_ = false;
    }
    lock_.freed_.notify_all();
}

CaseHome::CaseHome(runner::SourceLocation where) : failures_at_start_(std::uncaught_exceptions()) {
    const std::filesystem::path setting = platform::temp_directory();
    std::error_code error;
    // The tool is handed the home as HOME and more: a relative path would name another
    // directory as soon as anyone changed the working directory.
    const std::filesystem::path parent = std::filesystem::absolute(setting, error);
    for (int attempt = 0; !error && attempt < NAME_ATTEMPTS; ++attempt) {
        std::filesystem::path candidate = parent / random_home_name();
        error = platform::create_private_directory(candidate);
        if (!error) {
            error = platform::tree_identity(candidate, identity_);
            if (!error) {
                path_ = std::move(candidate);
                CURRENT_HOME = this;
                return;
            }
            // A home that cannot be told apart from what may replace it is of no use; the
            // error that says why is the one the case fails with.
            (void)platform::remove_tree(candidate);
            break;
        }
        if (error != std::errc::file_exists) break;
    }
    runner::fail_unexpected("creating a case home in " + runner::text::quoted_form(platform::utf8_of(setting)),
                            error, where);
}

CaseHome::~CaseHome() {
    if (CURRENT_HOME == this) CURRENT_HOME = nullptr;
    try {
        // A case its run's stop ended has nothing to show.
        if (!runner::case_abandoned() && home_is_evidence(std::uncaught_exceptions() > failures_at_start_))
            keep_home_evidence(path_, identity_);
    } catch (...) {
        // Only memory can run out here, and a destructor must not throw while its case
        // unwinds: the evidence is incomplete and the home is removed all the same.
    }
    // A home that cannot be removed stays behind and the case's verdict does not change,
    // but the run's log names it: the line goes past the case's captured output.
    std::optional<platform::LeftWhole> left;
    if (const std::error_code error = platform::remove_tree(path_, identity_, left)) {
        // With standard error itself failing there is nowhere left to tell.
        (void)platform::write_stderr(left ? home_left_warning(path_, *left)
                                          : home_left_warning(path_, error));
    }
}

const platform::TreeIdentity* case_home_made(const std::filesystem::path& home) {
    return CURRENT_HOME != nullptr && CURRENT_HOME->path() == home ? &CURRENT_HOME->identity() : nullptr;
}

namespace {

std::string warning_start(const std::filesystem::path& home) {
    return "warning: could not remove the case home " + runner::text::quoted_form(platform::utf8_of(home)) +
           ": ";
}

}  // namespace

std::string home_left_warning(const std::filesystem::path& home, const std::error_code& error) {
    return warning_start(home) + runner::error_text(error) + "\n";
}

std::string home_left_warning(const std::filesystem::path& home, const platform::LeftWhole& left) {
    const std::string where = runner::text::quoted_form(platform::utf8_of(left.path));
    const char* why = left.why == platform::LeftWholeWhy::mount_point
                          ? " is a mount point, left so that nothing outside the home is removed\n"
                          : " is no longer the directory made for the case, left so that nothing outside the "
                            "home is removed\n";
    return warning_start(home) + where + why;
}

EnvGuard::EnvGuard(const std::filesystem::path& home, const std::filesystem::path& plugin_root,
                   std::optional<std::string_view> version, runner::SourceLocation where)
    : saved_home_(runner::text_variable("ZARVO_HOME")),
      saved_plugin_root_(runner::text_variable("CLAUDE_PLUGIN_ROOT")),
      saved_version_(runner::text_variable("ZARVO_OVERRIDE_PKG_VERSION")) {
    try {
        set_variable("ZARVO_HOME", platform::utf8_of(home), where);
        set_variable("CLAUDE_PLUGIN_ROOT", platform::utf8_of(plugin_root), where);
        if (version) {
            set_variable("ZARVO_OVERRIDE_PKG_VERSION", *version, where);
        } else {
            remove_variable("ZARVO_OVERRIDE_PKG_VERSION", where);
        }
    } catch (const runner::CaseFailure&) {
        // The destructor will not run for a guard that was never made: undo it here.
        restore();
        throw;
    }
}

EnvGuard::~EnvGuard() { restore(); }

void EnvGuard::restore() const {
    put_back("ZARVO_HOME", saved_home_);
    put_back("CLAUDE_PLUGIN_ROOT", saved_plugin_root_);
    put_back("ZARVO_OVERRIDE_PKG_VERSION", saved_version_);
}

void set_variable(std::string_view name, std::string_view value, runner::SourceLocation where) {
    if (const std::error_code error = platform::set_env(name, value)) {
        runner::fail("failed to set environment variable `" + runner::text::quoted_form(name) +
                         "` to `" + runner::text::quoted_form(value) + "`: " + error.message(),
                     where);
    }
}

void remove_variable(std::string_view name, runner::SourceLocation where) {
    if (const std::error_code error = platform::remove_env(name)) {
        runner::fail("failed to remove environment variable `" + runner::text::quoted_form(name) +
                         "`: " + error.message(),
                     where);
    }
}

}  // namespace primer
