// The case frame: ENV_LOCK, the case home and the EnvGuard, taken in that order.
#pragma once

#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "runner/source_location.hpp"

namespace primer {

// The one lock of the suite: every case holds it from start to end, because the process
// environment and the tool's state are shared by all worker threads.
class EnvLock {
public:
    // A held lock; dropped while its case is failing, it marks the lock poisoned.
    class Token {
    public:
        explicit Token(EnvLock& lock);
        ~Token();
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;

    private:
        EnvLock& lock_;
        int failures_at_start_;
    };

    // Blocks until the lock is free; a poisoned lock is taken all the same. A case whose run
    // stops while it waits leaves without ever taking it.
    Token acquire() { return Token(*this); }
    bool poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
    std::atomic<bool> poisoned_{false};
};

extern EnvLock ENV_LOCK;

// A new, empty, private directory ".tmpXXXXXX" in the system temporary directory, held
// as an absolute path even where that setting is relative, and removed with everything in
// it when the handle is dropped; what cannot be removed is named on standard error. When
// the run keeps evidence and the case is failing (or every case keeps its evidence), the
// home goes to the case's evidence folder first.
class CaseHome {
public:
    // Creates the directory, or fails the case with the error.
    explicit CaseHome(runner::SourceLocation where = runner::SourceLocation::current());
    ~CaseHome();
    CaseHome(const CaseHome&) = delete;
    CaseHome& operator=(const CaseHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Which directory was made, so one put in its place can be told from it.
    const platform::TreeIdentity& identity() const { return identity_; }

private:
    std::filesystem::path path_;
    // The directory made: one found in its place at the end (a directory mounted over it, or
    // put there) is not the case's to copy or remove.
    platform::TreeIdentity identity_;
    int failures_at_start_;
};

// The directory made for `home`, when it is the home of the case running on the calling
// thread; else nothing. What the suite itself reads or writes in a home goes only into
// that directory, never into one mounted over it or put in its place.
const platform::TreeIdentity* case_home_made(const std::filesystem::path& home);

// The line a case home's release writes to standard error when the home, or part of it,
// stays behind: the home's path in quoted form and the first error met.
std::string home_left_warning(const std::filesystem::path& home, const std::error_code& error);

// The same line for a home that stays because a directory in it, or the home itself, was
// left whole: it names that directory and why.
std::string home_left_warning(const std::filesystem::path& home, const platform::LeftWhole& left);

// Points ZARVO_HOME, CLAUDE_PLUGIN_ROOT and ZARVO_OVERRIDE_PKG_VERSION of this process
// at the case, and puts back what was there when dropped.
class EnvGuard {
public:
    EnvGuard(const std::filesystem::path& home, const std::filesystem::path& plugin_root,
             std::optional<std::string_view> version,
             runner::SourceLocation where = runner::SourceLocation::current());
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    void restore() const;

    std::optional<std::string> saved_home_;
    std::optional<std::string> saved_plugin_root_;
    std::optional<std::string> saved_version_;
};

// The version every case hands the tool and expects back.
inline constexpr std::string_view OVERRIDE_VERSION = "9.9.9";

// What every case holds, released in reverse order whether it passes or fails.
struct CaseFrame {
    explicit CaseFrame(runner::SourceLocation where = runner::SourceLocation::current())
        : lock(ENV_LOCK.acquire()), tmp(where), guard(tmp.path(), tmp.path(), OVERRIDE_VERSION, where) {}

    EnvLock::Token lock;
    CaseHome tmp;
    EnvGuard guard;
};

// Sets or removes a variable of this process, failing the case on error.
void set_variable(std::string_view name, std::string_view value,
                  runner::SourceLocation where = runner::SourceLocation::current());
void remove_variable(std::string_view name,
                     runner::SourceLocation where = runner::SourceLocation::current());

}  // namespace primer
