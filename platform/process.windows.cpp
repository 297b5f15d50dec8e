#include "platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "platform/child_wait_hook.hpp"
#include "platform/children.hpp"
#include "platform/deadline.hpp"
#include "platform/environment.hpp"
#include "platform/environment_entries.hpp"
#include "platform/error.windows.hpp"
#include "platform/handle.windows.hpp"
#include "platform/holds_nul.hpp"
#include "platform/utf16.windows.hpp"
#include "platform/windows_h.hpp"

// After <windows.h>, which it relies on.
#include <process.h>

namespace platform {

namespace {

using detail::holds_nul;
using windows::error_from;
using windows::last_error;
using windows::UniqueHandle;

// The exit code a child and its tree get when the timeout ends them.
constexpr UINT KILLED_EXIT_CODE = 1;

// How long the pipe threads may take to end when the child could not be put in a job, so a
// process it started may hold a pipe open; with the whole tree in the job they end at once.
constexpr DWORD LEFTOVER_WAIT_MS = 500;

// How often a start that failed in the system's own start-up code is tried.
constexpr int CREATE_ATTEMPTS = 3;

constexpr DWORD PUMP_STACK_SIZE = 64 * 1024;
constexpr DWORD PUMP_CHUNK = 64 * 1024;
constexpr DWORD PIPE_BUFFER_SIZE = 64 * 1024;

// Between making the child's pipe ends inheritable and closing our copies, another thread's
// child must not start: a system that ignores the handle list would hand it our ends too,
// and the output we drain would then never end while that child lives.
std::mutex SPAWN_MUTEX;

using detail::children;
using detail::RunningChild;

// Quoted so that the C runtime's split of the command line gives back exactly this
// argument: backslashes count only before a quote, where they are doubled.
void append_quoted(std::wstring& line, std::wstring_view arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += c;
        backslashes = 0;
    }
    line.append(backslashes * 2, L'\\');  // they stand before the closing quote
    line += L'"';
}

// The name of an environment entry; names such as "=C:" start with the separator.
std::wstring_view entry_name(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

int compare_names(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE);
}

// The child's environment as a block for CreateProcessW: its entries in UTF-16, sorted by name
// without regard to case, as Windows keeps them.
std::error_code environment_block(const std::vector<EnvChange>& changes, std::wstring& block) {
    std::vector<std::string> merged;
    if (auto ec = detail::child_environment(changes, merged)) return ec;
    std::vector<std::wstring> entries;
    entries.reserve(merged.size());
    for (const std::string& entry : merged) entries.push_back(utf16::from_utf8(entry));
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return compare_names(entry_name(a), entry_name(b)) == CSTR_LESS_THAN;
    });

    block.clear();
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    // The block ends with an empty entry; an empty block still needs two terminators.
    if (entries.empty()) block += L'\0';
    block += L'\0';
    return {};
}

struct Pipe {
    UniqueHandle read;
    UniqueHandle write;
};

std::error_code make_pipe(Pipe& out) {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    // Not inheritable: the child's end becomes so only for the moment the child starts.
    if (!CreatePipe(&read, &write, nullptr, PIPE_BUFFER_SIZE)) return last_error();
    out.read = UniqueHandle(read);
    out.write = UniqueHandle(write);
    return {};
}

// What a pipe thread shares with run_child. The thread holds it too, so run_child may
// return while a pipe is still open in a process that escaped the kill.
struct Drain {
    UniqueHandle pipe;
    std::optional<std::size_t> close_after;  // stop reading once this many bytes came
    std::size_t keep_at_most = SIZE_MAX;     // a byte past these is over the limit
    std::atomic<bool> over{false};
    std::mutex mutex;
    std::string bytes;
};

struct Feed {
    UniqueHandle pipe;
    std::string bytes;
};

template <class State>
std::unique_ptr<std::shared_ptr<State>> take_state(void* raw) {
    return std::unique_ptr<std::shared_ptr<State>>(static_cast<std::shared_ptr<State>*>(raw));
}

// Reads until every writer has closed the pipe. Another read error ends the output too,
// and what was read so far stands. Never keeps more than keep_at_most: a byte past them
// ends the reading, marked over.
unsigned __stdcall drain_main(void* raw) noexcept {
    const auto owner = take_state<Drain>(raw);
    Drain& drain = **owner;
    const std::unique_ptr<char[]> buffer(new char[PUMP_CHUNK]);
    std::size_t kept = 0;  // only this thread adds to the bytes
    for (;;) {
        const std::size_t room = drain.keep_at_most - std::min(drain.keep_at_most, kept);
        const DWORD want = room < PUMP_CHUNK ? static_cast<DWORD>(room) + 1 : PUMP_CHUNK;
        DWORD got = 0;
        if (!ReadFile(drain.pipe.get(), buffer.get(), want, &got, nullptr)) break;
        const std::size_t taken = std::min<std::size_t>(got, room);
        kept += taken;
        const std::lock_guard lock(drain.mutex);
        drain.bytes.append(buffer.get(), taken);
        if (got > room) {
            drain.over = true;
            break;
        }
        if (drain.close_after && kept >= *drain.close_after) break;
    }
    drain.pipe.reset();
    return 0;
}

// Writes the whole input, then closes the pipe so the child sees its end. A child that
// exits without reading breaks the pipe, which is its choice, not our error.
unsigned __stdcall feed_main(void* raw) noexcept {
    const auto owner = take_state<Feed>(raw);
    Feed& feed = **owner;
    std::string_view rest(feed.bytes);
    while (!rest.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), PUMP_CHUNK));
        if (!WriteFile(feed.pipe.get(), rest.data(), chunk, &written, nullptr)) break;
        rest.remove_prefix(written);
    }
    feed.pipe.reset();
    return 0;
}

template <class State>
std::error_code start_pump(unsigned(__stdcall* body)(void*) noexcept, const std::shared_ptr<State>& state,
                           UniqueHandle& thread) {
    auto handed = std::make_unique<std::shared_ptr<State>>(state);
    errno = 0;
    const std::uintptr_t handle = _beginthreadex(nullptr, PUMP_STACK_SIZE, body, handed.get(),
                                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) {
        const int error = errno;
        return error != 0 ? std::error_code(error, std::generic_category()) : last_error();
    }
    handed.release();  // the thread owns its share now
    thread = UniqueHandle(reinterpret_cast<HANDLE>(handle));
    return {};
}

std::string take_bytes(Drain& drain) {
    const std::lock_guard lock(drain.mutex);
    return std::move(drain.bytes);
}

// Owns the started child: ends it, and its tree when the job holds it, unless it ended
// already, so no early return leaves a runaway behind.
class ChildGuard {
public:
    ChildGuard(UniqueHandle process, std::uint64_t id, UniqueHandle job, bool in_job)
        : process_(std::move(process)),
          id_(id),
          job_(std::move(job)),
          in_job_(in_job) {}
    ~ChildGuard() {
        // Off the list before the handles close, so nothing ends the child through a handle
        // that is gone or, worse, already names something else.
        if (listed_) children().forget(id_);
        if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return;
        kill();
        WaitForSingleObject(process_.get(), INFINITE);  // nothing more to do when even this fails
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

    // Lists the child, so the end of the process can end it too; refused once the stop is set.
    std::error_code enlist(const std::stop_token& stop) {
        const std::error_code error = children().start(stop, [&](RunningChild& child) {
            child.id = id_;
            child.process = process_.get();
            child.job = in_job_ ? job_.get() : nullptr;
            return std::error_code{};
        });
        listed_ = !error;
        return error;
    }

    HANDLE process() const { return process_.get(); }
    bool in_job() const { return in_job_; }

    void kill() const {
        // The child may have ended on its own a moment ago; either way it is gone.
        if (in_job_) {
            TerminateJobObject(job_.get(), KILLED_EXIT_CODE);
        } else {
            TerminateProcess(process_.get(), KILLED_EXIT_CODE);
        }
    }

    // Ends whatever the child started that is still running.
    void end_leftovers() const {
        if (in_job_) TerminateJobObject(job_.get(), KILLED_EXIT_CODE);
    }

private:
    UniqueHandle process_;
    std::uint64_t id_;
    UniqueHandle job_;  // closing it ends whatever the child left running
    bool in_job_;
    bool listed_ = false;
};

// Wakes a run_child's wait when the stop is asked for; the waiting thread ends the child.
struct Waker {
    HANDLE event;
    void operator()() const noexcept { SetEvent(event); }
};

// A job that ends every process in it when its last handle closes.
std::error_code make_job(UniqueHandle& job) {
    job = UniqueHandle(CreateJobObjectW(nullptr, nullptr));
    if (!job.is_open()) return last_error();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return last_error();
    return {};
}

class AttributeList {
public:
    AttributeList() = default;
    ~AttributeList() {
        if (initialised_) DeleteProcThreadAttributeList(get());
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;

    // Passes exactly these handles to the child and no other inheritable one.
    std::error_code inherit_only(HANDLE* handles, std::size_t count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<char[]>(size);
        if (!InitializeProcThreadAttributeList(get(), 1, 0, &size)) return last_error();
        initialised_ = true;
        if (!UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                       count * sizeof(HANDLE), nullptr, nullptr))
            return last_error();
        return {};
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    }

private:
    std::unique_ptr<char[]> storage_;
    bool initialised_ = false;
};

}  // namespace

std::string describe(const ExitStatus& status) {
    // Windows ends processes with codes only; a signal can come from nowhere but a caller.
    if (status.signal != 0) return "signal: " + std::to_string(status.signal);
    std::string text = "exit status: " + std::to_string(status.code);
    // Codes this high are NTSTATUS values (0xc0000005 is an access violation), known in hex.
    if (status.code >= 0xC0000000u) {
        char hex[8];
        const auto end = std::to_chars(hex, hex + sizeof hex, status.code, 16).ptr;
        text += " (0x" + std::string(hex, end) + ")";
    }
    return text;
}

namespace detail {

void end_child_tree(const RunningChild& child) {
    if (child.job != nullptr) {
        TerminateJobObject(static_cast<HANDLE>(child.job), KILLED_EXIT_CODE);
    } else {
        TerminateProcess(static_cast<HANDLE>(child.process), KILLED_EXIT_CODE);
    }
}

// Nothing more to end: our job handles close as this process ends, and each job ends its
// processes then.
void end_strays_now() {}

std::error_code run_child(const ChildSpec& request, std::optional<std::size_t> stdout_limit,
                          ChildResult& result) {
    result = ChildResult{};
    prepare_process();

    const std::wstring& program = request.program.native();
    if (program.find(L'\0') != std::wstring::npos ||
        std::any_of(request.args.begin(), request.args.end(), holds_nul))
        return std::make_error_code(std::errc::invalid_argument);
    std::wstring command_line;
    append_quoted(command_line, program);
    for (const std::string& arg : request.args) append_quoted(command_line, utf16::from_utf8(arg));
    std::wstring environment;
    if (auto ec = environment_block(request.env_changes, environment)) return ec;

    Pipe in, out, err;
    if (auto ec = make_pipe(in)) return ec;
    if (auto ec = make_pipe(out)) return ec;
    if (auto ec = make_pipe(err)) return ec;
    HANDLE child_ends[] = {in.read.get(), out.write.get(), err.write.get()};

    UniqueHandle job;
    if (auto ec = make_job(job)) return ec;
    AttributeList attributes;
    if (auto ec = attributes.inherit_only(child_ends, std::size(child_ends))) return ec;

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in.read.get();
    startup.StartupInfo.hStdOutput = out.write.get();
    startup.StartupInfo.hStdError = err.write.get();
    startup.lpAttributeList = attributes.get();

    // Only a bare name that may be searched is left to the system's search rules (which also
    // add ".exe"); anything else is named as the application, so no other file can start.
    const bool searched = request.search_path && !request.program.has_parent_path();
    const wchar_t* application = searched ? nullptr : program.c_str();

    // Set up before the start, so a stop that comes at any moment after the registry's check
    // wakes the wait. Declared after the event it sets, so it is gone before that closes.
    UniqueHandle stop_event;
    std::optional<std::stop_callback<Waker>> on_stop;
    if (request.stop.stop_possible()) {
        stop_event = UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stop_event.is_open()) return last_error();
        on_stop.emplace(request.stop, Waker{stop_event.get()});
    }

    PROCESS_INFORMATION started{};
    {
        const std::lock_guard lock(SPAWN_MUTEX);
        for (HANDLE end : child_ends) {
            if (!SetHandleInformation(end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return last_error();
        }
        std::error_code error;
        for (int attempt = 1;; ++attempt) {
            // Suspended until it is in the job, so nothing it starts can escape the job.
            if (CreateProcessW(application, command_line.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                               environment.data(), nullptr, &startup.StartupInfo, &started)) {
                break;
            }
            error = last_error();
            // Under load, wine now and then loses a new process in its own start-up, before
            // any of the program's code ran, and reports only this; a new attempt starts it.
            if (error.value() != ERROR_INTERNAL_ERROR || attempt == CREATE_ATTEMPTS) break;
            error.clear();
        }
        // Our copies of the child's ends would keep its outputs from ever ending.
        in.read.reset();
        out.write.reset();
        err.write.reset();
        if (error) return error;
    }
    UniqueHandle main_thread(started.hThread);
    // Where the system refuses (an enclosing job that forbids nesting), a timeout still
    // ends the child itself.
    const bool in_job = AssignProcessToJobObject(job.get(), started.hProcess) != 0;
    ChildGuard child(UniqueHandle(started.hProcess), started.dwProcessId, std::move(job), in_job);
    // Still suspended: a stop that came first ends it before it ran at all.
    if (auto ec = child.enlist(request.stop)) return ec;

    auto out_drain = std::make_shared<Drain>();
    out_drain->pipe = std::move(out.read);
    out_drain->close_after = stdout_limit;
    auto err_drain = std::make_shared<Drain>();
    err_drain->pipe = std::move(err.read);
    for (Drain* drain : {out_drain.get(), err_drain.get()})
        drain->keep_at_most = request.output_limit.value_or(SIZE_MAX);
    UniqueHandle out_thread, err_thread, feed_thread;
    if (auto ec = start_pump(drain_main, out_drain, out_thread)) return ec;
    if (auto ec = start_pump(drain_main, err_drain, err_thread)) return ec;
    if (request.stdin_bytes.empty()) {
        in.write.reset();
    } else {
        auto feed = std::make_shared<Feed>();
        feed->pipe = std::move(in.write);
        feed->bytes = request.stdin_bytes;
        if (auto ec = start_pump(feed_main, feed, feed_thread)) return ec;
    }

    if (ResumeThread(main_thread.get()) == static_cast<DWORD>(-1)) return last_error();
    main_thread.reset();
    const Deadline deadline(request.timeout);

    // The input is not waited for: once the child is gone nobody reads it any more. One wait
    // for all of them could not also wake on the stop, so each end is taken off as it comes;
    // the stop goes first, and so wins over any end that comes with it.
    std::vector<HANDLE> waits;
    if (stop_event.is_open()) waits.push_back(stop_event.get());
    const std::size_t first_end = waits.size();
    waits.insert(waits.end(), {child.process(), out_thread.get(), err_thread.get()});
    bool stopped = false;
    std::optional<ChildOutput> over;
    while (waits.size() > first_end) {
        const DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE,
                                                    deadline.wait_milliseconds(INFINITE, INFINITE - 1));
        detail::child_wait_returned();
        if (waited == WAIT_FAILED) return last_error();
        if (waited == WAIT_TIMEOUT) {
            if (!deadline.passed()) continue;  // a limit longer than one wait can span
            result.output_held = WaitForSingleObject(child.process(), 0) == WAIT_OBJECT_0;
            child.kill();
            if (WaitForSingleObject(child.process(), INFINITE) == WAIT_FAILED) return last_error();
            result.timed_out = true;
            break;
        }
        const std::size_t index = waited - WAIT_OBJECT_0;
        if (index < first_end) {
            stopped = true;
            child.kill();
            if (WaitForSingleObject(child.process(), INFINITE) == WAIT_FAILED) return last_error();
            break;
        }
        waits.erase(waits.begin() + static_cast<std::ptrdiff_t>(index));
        // A drain that went past the limit has ended: its child goes as at a timeout.
        if (out_drain->over) {
            over = ChildOutput::standard_output;
        } else if (err_drain->over) {
            over = ChildOutput::standard_error;
        }
        if (over) {
            child.kill();
            if (WaitForSingleObject(child.process(), INFINITE) == WAIT_FAILED) return last_error();
            break;
        }
    }

    // What the child left running would go when the job closes; it goes now, and with it the
    // last holders of the pipes, so the pump threads end before we return: a thread still
    // winding down while the process exits can hang the exit in the threads library.
    child.end_leftovers();
    std::vector<HANDLE> pumps = {out_thread.get(), err_thread.get()};
    if (feed_thread.is_open()) pumps.push_back(feed_thread.get());
    WaitForMultipleObjects(static_cast<DWORD>(pumps.size()), pumps.data(), TRUE,
                           child.in_job() ? INFINITE : LEFTOVER_WAIT_MS);

    // Once the stop is set no result is taken, not even from a child that ended by itself a
    // moment before: the run that asked for it is ending.
    if (stopped || request.stop.stop_requested()) return std::make_error_code(std::errc::interrupted);
    DWORD code = 0;
    if (!GetExitCodeProcess(child.process(), &code)) return last_error();
    result.status.code = code;
    result.stdout_bytes = take_bytes(*out_drain);
    result.stderr_bytes = take_bytes(*err_drain);
    result.over_limit = over;
    return {};
}

}  // namespace detail

}  // namespace platform
