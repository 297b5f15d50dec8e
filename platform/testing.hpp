// The part of the OS surface that only the project's own tests and their fault-injecting
// tool use: leak checks, a child run that stops reading early, a seam in the tree walks, and
// the misbehaviour the fault tool acts out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace platform {

// ---- leak checks ----

// How many file descriptors (handles, on Windows) the process holds open.
std::size_t open_handle_count();

// Tells whether a child process of ours has ended without being waited for.
bool has_unreaped_children();

// Tells whether the process with this identifier is still running (one that has ended but
// was not waited for is not).
bool process_running(std::uint64_t pid);

// Ends the process with this identifier at once, as a test ends what a tool left running
// where nothing else will; does not wait for it to go.
std::error_code end_process(std::uint64_t pid);

// Waits until the child of ours with this identifier has ended; with `reap` its status is
// taken too, else it is left to be waited for, as a child nobody waited for yet. Fails with
// std::errc::not_supported where an ended process is never left waiting (Windows).
std::error_code wait_for_child(std::uint64_t pid, bool reap);

// Opens the null device as a descriptor that child processes inherit, as a shell or a build
// tool may leave one to this process, and returns it; -1 where the system hands children
// only what is named for them (Windows).
int open_inheritable_descriptor();

// Closes what open_inheritable_descriptor opened.
void close_inheritable_descriptor(int descriptor);

// Keeps every descriptor the process holds beyond the standard three from its children as
// the process's own preparation does where the kernel cannot do it in one call (no
// close_range): one at a time, as the system lists them. Fails with std::errc::not_supported
// where children get only the handles named for them (Windows).
std::error_code keep_descriptors_from_children_one_by_one();

// ---- memory ----

// The most memory, in bytes, that any child process this one has waited for held resident at
// one time, counting the processes those children waited for in turn. Nothing where the system
// keeps no such figure (Windows).
std::optional<std::uint64_t> peak_memory_of_children();

// ---- threads ----

// Reads the calling thread's OS-level name, as set_current_thread_name left it, into name
// (UTF-8). Fails with std::errc::not_supported where the system cannot give a name back.
std::error_code current_thread_name(std::string& name);

// ---- a reader that stops early ----

// Runs the child as run_child does, but our end of its stdout closes once at least
// stdout_limit bytes came, as with a reader that stops early; the child's later writes
// then meet a broken pipe. None: read to the end, exactly as run_child.
std::error_code run_child_reading_at_most(const ChildSpec& request, std::optional<std::size_t> stdout_limit,
                                          ChildResult& result);

// ---- a seam in the wait for a child ----

// Called each time the run's wait for its child returns (woken by its output, room for its
// input, its end, a timeout or a stop), on the thread that runs it, so a test can count how
// often a wait wakes while nothing happens.
using ChildWaitHook = std::function<void()>;

// Runs the child exactly as run_child does, calling `hook` as above.
std::error_code run_child_watching_waits(const ChildSpec& request, const ChildWaitHook& hook,
                                         ChildResult& result);

// ---- a seam in the tree walks ----

// Called with the path of an entry below the top (UTF-8, '/' between names) once its
// directory has been listed and just before the walk opens, enters or removes it, or by
// write_file_in_watched with the file's name once it has found a plain file there and just
// before it opens it, so a test can change the tree at that very moment.
using TreeWalkHook = std::function<void(const std::string& relative)>;

// remove_tree, tree_file_bytes, copy_tree and write_file_in, each calling `hook` as above.
std::error_code remove_tree_watched(const TreeWalkHook& hook, const std::filesystem::path& path);
std::error_code tree_file_bytes_watched(const TreeWalkHook& hook, const std::filesystem::path& root,
                                        std::uint64_t& total, const std::stop_token& stop = {});
std::error_code copy_tree_watched(const TreeWalkHook& hook, const std::filesystem::path& from,
                                  const std::filesystem::path& to, std::uint64_t max_bytes,
                                  std::vector<LeftOut>& left_out, const std::stop_token& stop = {});
WriteResult write_file_in_watched(const TreeWalkHook& hook, const std::filesystem::path& folder,
                                  const std::filesystem::path& name, std::string_view bytes, WriteMode mode);

// tree_file_bytes, copy_tree, remove_tree and tree_changed as on a system that tells no mount
// ids: each tells mount points by their device and the system's list of mounts alone. The
// same as the walks themselves where the system has no mount ids to ignore (Windows).
std::error_code tree_file_bytes_ignoring_mount_ids(const std::filesystem::path& root, TreeSize& size,
                                                   const std::stop_token& stop, const TreeIdentity* expected);
std::error_code copy_tree_ignoring_mount_ids(const std::filesystem::path& from,
                                             const std::filesystem::path& to, std::uint64_t max_bytes,
                                             std::vector<LeftOut>& left_out, const std::stop_token& stop,
                                             const TreeIdentity* expected);
std::error_code remove_tree_ignoring_mount_ids(const std::filesystem::path& path,
                                               const TreeIdentity* expected, std::optional<LeftWhole>& left);
std::error_code tree_changed_ignoring_mount_ids(const std::filesystem::path& path,
                                                const TreeIdentity& expected,
                                                std::optional<LeftWholeWhy>& changed);

// Lets this process open only `more` descriptors more: every free descriptor number below
// its highest open one is taken (by the null device) and its soft limit (RLIMIT_NOFILE)
// lowered to just past it, telling the limit before in `previous`. Not for use while other
// threads open files.
// Fails with std::errc::not_supported where there is no such limit (Windows).
std::error_code limit_open_handles(std::size_t more, std::uint64_t& previous);

// Puts back the soft limit that limit_open_handles found, and frees what it took.
void restore_open_handle_limit(std::uint64_t previous);

// ---- what the fault tool acts out ----

// The OS's identifier of this process.
std::uint64_t current_process_id();

// What this process holds open, listed before it opens anything itself: POSIX every
// descriptor in ascending order; Windows "0", "1", "2" for each standard handle present,
// then "handle N" for every other handle to a file or a pipe, which only inheritance can
// have put there.
std::vector<std::string> inherited_descriptors();

// Leaves a process behind that holds this one's standard streams open and never ends by
// itself. POSIX: a fork of this process that waits for ever. Windows, which has no fork:
// this program again, with the argument "hook-check" and `copy_change` made to its
// environment, which the caller makes hang.
void leave_process_holding_stdio(const EnvChange& copy_change);

// Starts a fork of this process in a session of its own, out of this one's process group.
// The fork runs `setup`, then lets this call return, then runs `body` and ends with status 0;
// without keep_standard_streams its standard streams are the null device before `body` runs.
// Fails with std::errc::not_supported where the OS has no sessions (Windows).
std::error_code fork_into_own_session(const std::function<void()>& setup, const std::function<void()>& body,
                                      bool keep_standard_streams = true);

// Moves this process into its parent's process group, as a process may within its session.
// Fails with std::errc::not_supported where the OS has no process groups (Windows).
std::error_code join_parent_process_group();

// A request to stop that a child sends the process that started it.
enum class StopRequest {
    interrupt,
    terminate,
    hangup,
    interrupt_group,
    // POSIX alone, each its own signal: SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGIO, SIGPWR, SIGXCPU.
    user1,
    user2,
    alarm,
    virtual_alarm,
    io,
    power,
    cpu_limit,
};

// Sends the request to this process's parent (interrupt_group: to the parent's whole process
// group, as a terminal's Ctrl-C does). Windows has only Ctrl+C: `interrupt` runs the system's
// Ctrl+C routine in the parent alone, as the console would; `interrupt_group` is the console's
// Ctrl+C to every process on it and fails without a console; the others fail with
// std::errc::not_supported.
std::error_code send_stop_request(StopRequest request);

// The signals the process with this identifier blocks (on its main thread), ignores and
// catches, as bit sets (bit N-1 for signal N). Fails with std::errc::not_supported where the
// OS has no signals (Windows).
struct SignalSets {
    std::uint64_t blocked = 0;
    std::uint64_t ignored = 0;
    std::uint64_t caught = 0;
};
std::error_code signal_sets(std::uint64_t pid, SignalSets& sets);

// Asks the process with this identifier to end (POSIX: SIGTERM). Fails with
// std::errc::not_supported on Windows.
std::error_code send_terminate(std::uint64_t pid);

// The identifier of the parent of the process with this identifier, or 0 when unknown.
std::uint64_t parent_process_id(std::uint64_t pid);

// Makes a chain of `depth` nested directories named "d" under `root`, deeper than a whole
// path may be named in one call. Stops at the first level the OS refuses.
void make_directory_chain(const std::filesystem::path& root, std::size_t depth);

// Makes a named pipe at `path`: opening it for writing waits for a reader, so a test learns
// the moment a child got that far. Fails with std::errc::not_supported on Windows.
std::error_code make_fifo(const std::filesystem::path& path);

// Makes a Unix domain socket's name at `path`, with nothing listening on it. Fails with
// std::errc::not_supported on Windows.
std::error_code make_socket(const std::filesystem::path& path);

// Standard error replaced, while this lives, by a pipe whose both ends it holds.
class StderrPipe {
public:
    StderrPipe();
    ~StderrPipe();
    StderrPipe(const StderrPipe&) = delete;
    StderrPipe& operator=(const StderrPipe&) = delete;

    // Fills the pipe until it takes no more; it then waits again, as any pipe would.
    std::error_code fill();
    // Everything in the pipe, taken out.
    std::string drain();

private:
    std::uintptr_t read_ = 0;
    std::uintptr_t write_ = 0;
    std::uintptr_t saved_ = 0;
};

// Makes `link` a symbolic link to the directory `target`.
std::error_code make_directory_link(const std::filesystem::path& link, const std::filesystem::path& target);

// Mounts the directory `source` on the directory `target` as well (a bind mount), in the
// calling process's mount namespace. Needs the privilege to mount; fails with
// std::errc::not_supported where the system has no such mounts (Windows).
std::error_code bind_mount(const std::filesystem::path& source, const std::filesystem::path& target);

// Makes `link` a symbolic link to the file `target`.
std::error_code make_file_link(const std::filesystem::path& link, const std::filesystem::path& target);

}  // namespace platform
