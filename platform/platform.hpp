// The whole operating-system surface of the project, in portable types.
// One implementation per OS lives beside this header; nothing else in the tree
// knows which OS it runs on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

// ---- process-wide set-up ----

// Makes a closed pipe or socket an error result instead of a fatal signal, keeps every
// descriptor this process inherited, beyond its standard streams, from its own children
// and, where the OS can, makes what a child leaves running come back to this process when
// its parent ends, so run_child can end it. Idempotent.
void prepare_process();

// Makes the standard streams carry bytes unchanged: Windows text mode would turn every "\n"
// into "\r\n" and stop reading at a 0x1A byte. POSIX streams never translate.
void use_binary_stdio();

// ---- interrupts ----

// Turns the requests to stop this process (POSIX: SIGINT, SIGTERM and SIGHUP, each unless
// the process started with it ignored; Windows: the console's Ctrl+C, Ctrl+Break and close
// events) into an orderly end. Call it once, from the main thread, before any other thread
// starts. At the first request, on a thread of the watch's own, on_interrupt runs: it is
// expected to set the stop that every run_child observes, which ends the children, and the
// process is expected to tidy up and call end_as_interrupted(). A second request, or no end
// within `grace`, ends every child and the process at once.
void watch_interrupts(std::function<void()> on_interrupt, std::chrono::milliseconds grace);

// Ends every child run_child is running, then the process as the first request would have
// ended it without the watch: POSIX
// raises the signal again with its default action (a shell then shows 128 + the signal),
// Windows exits with the status of a console interrupt (0xC000013A).
[[noreturn]] void end_as_interrupted();

// The process's command-line arguments as UTF-8, the program path first. POSIX takes
// them from argv; other systems may ignore argv for a lossless source.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// ---- environment of this process ----

// Returns the variable's raw value (UTF-8 on every OS), or nothing when it is not set.
std::optional<std::string> get_env(std::string_view name);

// Sets the variable in this process's environment; children started later inherit it.
std::error_code set_env(std::string_view name, std::string_view value);

// Removes the variable; removing an unset variable succeeds.
std::error_code remove_env(std::string_view name);

// Returns every (name, value) pair of this process's environment, in the OS's order.
std::vector<std::pair<std::string, std::string>> environment();

// Tells whether two variable names denote the same variable on this OS.
bool env_names_equal(std::string_view a, std::string_view b);

// ---- paths ----

// The path's text in UTF-8, on every OS.
std::string utf8_of(const std::filesystem::path& path);

// The path that UTF-8 text names, on every OS.
std::filesystem::path path_from_utf8(std::string_view text);

// The character, with '/' turned into this OS's preferred separator; usable at compile time.
constexpr char native_separator(char c) {
    return c == '/' ? static_cast<char>(std::filesystem::path::preferred_separator) : c;
}

// ---- files ----

// The suffix of executable file names on this OS ("" or ".exe").
std::string_view executable_suffix();

// Path of the running executable.
std::filesystem::path current_executable(std::error_code& ec);

// The system temporary directory.
std::filesystem::path temp_directory();

// Creates one new directory that only its owner may use. Fails with
// std::errc::file_exists when the name is taken; never reuses an existing directory.
std::error_code create_private_directory(const std::filesystem::path& path);

// Removes the directory and everything below it, however deep, with a small and bounded
// use of stack and of open handles. Never follows a symbolic link (or junction) out of the
// tree: a link is removed, not what it points at. Carries on past what cannot be removed
// and returns the first error met; a path that does not exist is no error.
std::error_code remove_tree(const std::filesystem::path& path);

// Moves the tree to `to`, which must not exist, in one step; fails, leaving everything
// where it was, when that cannot be done (another file system, for one).
std::error_code move_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Adds up the sizes of the regular files in the tree; links are not followed, nor counted.
// Once `stop` is set the walk ends with std::errc::interrupted.
// Here and in copy_tree every entry is opened relative to the directory holding it and
// checked to be what its directory listed, so a link put in an entry's place while the
// walk runs is never followed either: nothing from outside the tree is counted or copied.
std::error_code tree_file_bytes(const std::filesystem::path& root, std::uint64_t& total,
                                const std::stop_token& stop = {});

// What an entry copy_tree left out is: a regular file, or one of the kinds it never copies.
enum class LeftOutKind { file, fifo, socket, character_device, block_device, other };

// An entry that copy_tree left out: its path below the tree's top, in UTF-8 with '/'
// between the names, its size (a file's only), and what it is.
struct LeftOut {
    std::string path;
    std::uint64_t bytes = 0;
    LeftOutKind kind = LeftOutKind::file;
};

// Copies the tree to `to`, which must not exist, never following a symbolic link (or
// junction): a link is made again as a link to the same target. Regular files are copied,
// in name order, while their total stays within max_bytes; those that would pass it are
// listed in left_out. Entries that are neither files, directories nor links (pipes,
// sockets, devices) are never opened nor copied, and are listed in left_out too. Carries on
// past what cannot be copied and returns the first error met. Once `stop` is set the copy
// is abandoned where it stands, with std::errc::interrupted.
std::error_code copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::uint64_t max_bytes, std::vector<LeftOut>& left_out,
                          const std::stop_token& stop = {});

// A file this process writes, open so that no child process inherits it. Errors carry the
// C library's errno values, in the generic category.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(OutputFile&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    OutputFile& operator=(OutputFile&& other) noexcept {
        if (this != &other) {
            (void)close();  // the file being replaced has no one left to hear about it
            descriptor_ = std::exchange(other.descriptor_, -1);
        }
        return *this;
    }
    // Closes the file; a destructor cannot report, so call close() to learn how that went.
    ~OutputFile() { (void)close(); }

    // Creates the file, or empties an existing one, and opens it for writing in place of
    // any file open before.
    std::error_code create(const std::filesystem::path& path);
    bool is_open() const { return descriptor_ >= 0; }
    // Writes all bytes straight to the file, with no buffer of ours in between.
    std::error_code write(std::string_view bytes);
    // Closes the file; closing one that is not open succeeds.
    std::error_code close();

private:
    int descriptor_ = -1;  // the C library's descriptor, on every OS
};

// Reads the whole file into bytes, through a descriptor no child process inherits. Errors
// carry errno values, in the generic category. A file longer than max_bytes gives
// std::errc::file_too_large, with its first max_bytes in bytes.
std::error_code read_file(const std::filesystem::path& path, std::string& bytes,
                          std::size_t max_bytes = SIZE_MAX);

// ---- child processes ----

// How a child process ended.
struct ExitStatus {
    std::uint32_t code = 0;  // the exit code; meaningful when signal == 0
    int signal = 0;          // the signal that killed the child, or 0

    bool success() const { return signal == 0 && code == 0; }
};

// Renders the status for a diagnosis, with the exit code in decimal
// ("exit status: 2", or "signal: 9 (SIGKILL)" for a child killed by a signal).
std::string describe(const ExitStatus& status);

// One change to the child's environment: set name to value, or remove it when the
// value is absent. For each name only the last change counts.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

struct ChildSpec {
    std::filesystem::path program;
    // Whether a bare program name (no directory part) is looked up on PATH, as a command
    // typed in a shell is. Otherwise the program is the file at that path, relative to the
    // working directory when it is not absolute, and no search picks another one.
    bool search_path = false;
    std::vector<std::string> args;  // without the program itself
    std::vector<EnvChange> env_changes;
    std::string stdin_bytes;  // written whole, then the child's stdin is closed
    std::optional<std::chrono::milliseconds> timeout;  // none: wait without limit
    // Whether what the child started and left running is ended once the child has ended;
    // otherwise it may outlive the child, and this process too.
    bool end_leftovers = false;
    // The most bytes taken from each output. A child that writes more to either is ended
    // with all it started, as at a timeout, and the result says which output went past.
    std::optional<std::size_t> output_limit;
    // Once set, the child is ended with all it started (or never started) and run_child
    // returns std::errc::interrupted.
    std::stop_token stop;
};

enum class ChildOutput { standard_output, standard_error };

struct ChildResult {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool timed_out = false;  // the child outlived the timeout and was killed
    // At the timeout the child had ended, but a process it started still held an output open.
    bool output_held = false;
    // The output that went past the request's output_limit, if one did; it holds its first
    // output_limit bytes.
    std::optional<ChildOutput> over_limit;
};

// Runs the program directly (never through a shell; a bare name is looked up on PATH only
// with search_path) with this process's environment plus the changes, feeds stdin while
// draining both outputs, and waits for the end.
// A child that exits without reading its input is no error. Only a failure to start
// or to wait for the child returns an error, and std::errc::interrupted once the request's
// stop is set: the child is then ended, or never started.
// When the timeout or the stop ends a child, every process it started ends too, even one
// that left its group or session (Windows: its job; Linux: this process is a subreaper, so
// they come back to it); with end_leftovers so does what it left running when it ended.
std::error_code run_child(const ChildSpec& request, ChildResult& result);

// ---- threads ----

// A joinable thread with an OS-level name and a chosen stack size.
class Thread {
public:
    // The smallest stack a thread gets, whatever is asked: the OS takes the thread's own
    // storage and the CPU's saved register state (several KiB with AVX-512) from it too.
    static constexpr std::size_t MINIMUM_STACK_SIZE = 64 * 1024;

    Thread();
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;
    ~Thread();  // a thread still joinable here is a bug: aborts

    // Starts body on a new thread. Returns std::errc::resource_unavailable_try_again
    // when the OS refuses for now (too many threads), any other code for other refusals.
    static std::error_code start(Thread& out, const std::string& name, std::size_t stack_size,
                                 std::function<void()> body);

    bool joinable() const;
    void join();
    // Lets the thread run on by itself; it can no longer be joined.
    void detach();

private:
    // The OS's half: its handle of the thread, and how to start, join and let one go.
    struct Impl;
    struct ImplDeleter {
        void operator()(Impl* impl) const noexcept;
    };
    // Starts a thread that runs detail::run_thread(start) and fills impl with its handle.
    static std::error_code start_native(std::unique_ptr<Impl, ImplDeleter>& impl, std::size_t stack_size,
                                        void* start);
    void join_native();
    void detach_native();

    std::unique_ptr<Impl, ImplDeleter> impl_;
};

// The OS's numeric identifier of the calling thread.
std::uint64_t current_thread_id();

// Gives the calling thread an OS-level name, cut to what the OS allows.
void set_current_thread_name(std::string_view name);

// The number of logical processors, or 0 when the OS does not tell.
unsigned logical_processors();

// Readies what stack_frames needs (POSIX loads its unwinder on first use, which takes more
// stack than a small worker has), so a trace taken later works on any thread.
void prepare_stack_traces();

// The calling thread's stack, innermost frame first, one readable line per frame, which
// ends in " at FILE:LINE" where the build can read the frame's debug information; the
// innermost `skip` frames (the caller's own machinery) are left out.
std::vector<std::string> stack_frames(std::size_t skip);

// ---- standard output ----

// Writes all bytes to the process's standard output, unbuffered.
std::error_code write_stdout(std::string_view bytes);

// Writes all bytes to the process's standard error, unbuffered.
std::error_code write_stderr(std::string_view bytes);

// Tells whether standard output is a terminal.
bool stdout_is_terminal();

enum class TerminalColour { red = 1, green = 2, yellow = 3 };

// Sets the foreground colour of what follows on the standard-output terminal. Fails
// when the terminal cannot show colour; the caller then writes plainly.
std::error_code set_stdout_colour(TerminalColour colour);

// Puts the standard-output terminal's attributes back to their defaults.
std::error_code reset_stdout_colour();

}  // namespace platform
