#include "platform/process.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/children.hpp"
#include "platform/command_line.windows.hpp"
#include "platform/environment.hpp"
#include "platform/environment.windows.hpp"
#include "platform/error.windows.hpp"
#include "platform/exchange.windows.hpp"
#include "platform/handle.windows.hpp"
#include "platform/holds_nul.hpp"
#include "platform/utf16.windows.hpp"
#include "platform/windows_h.hpp"

namespace platform {

namespace {

using detail::ChildState;
using detail::holds_nul;
using detail::RunningChild;
using windows::last_error;
using windows::UniqueHandle;

// The exit code a child and its tree get when the timeout ends them.
constexpr UINT KILLED_EXIT_CODE = 1;

// How long the pipe threads may take to end when the child could not be put in a job, so a
// process it started may hold a pipe open; with the whole tree in the job they end at once.
constexpr DWORD LEFTOVER_WAIT_MS = 500;

// How often a start that failed in the system's own start-up code is tried.
constexpr int CREATE_ATTEMPTS = 3;

constexpr DWORD PIPE_BUFFER_SIZE = 64 * 1024;

// Between making the child's pipe ends inheritable and closing our copies, another thread's
// child must not start: a system that ignores the handle list would hand it our ends too,
// and the output we drain would then never end while that child lives.
std::mutex SPAWN_MUTEX;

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

// One child started suspended, put in a job of its own before it runs, so nothing it starts
// can escape the job, and handed exactly its three pipe ends.
class WindowsChild final : public detail::ChildProcess {
public:
    explicit WindowsChild(const detail::ChildReading& reading) : reading_(reading) {}
    // Owns the child: one that is still running (its start failed half-way) is ended, and
    // the pumps end before we return, since a thread still winding down while the process
    // exits can hang the exit in the threads library. Closing the job then ends whatever the
    // child left running.
    ~WindowsChild() override {
        if (!process_.is_open()) return;
        if (!ended()) {
            kill();
            WaitForSingleObject(process_.get(), INFINITE);  // nothing more to do when even this fails
        }
        finish_pumps();
    }
    WindowsChild(const WindowsChild&) = delete;
    WindowsChild& operator=(const WindowsChild&) = delete;

    std::error_code start(const ChildSpec& request, RunningChild& listed) override {
        const std::wstring& program = request.program.native();
        if (program.find(L'\0') != std::wstring::npos ||
            std::any_of(request.args.begin(), request.args.end(), holds_nul))
            return std::make_error_code(std::errc::invalid_argument);
        std::wstring command_line;
        windows::append_quoted(command_line, program);
        for (const std::string& arg : request.args)
            windows::append_quoted(command_line, utf16::from_utf8(arg));
        std::wstring environment;
        if (auto ec = windows::environment_block(request.env_changes, environment)) return ec;

        Pipe in, out, err;
        if (auto ec = make_pipe(in)) return ec;
        if (auto ec = make_pipe(out)) return ec;
        if (auto ec = make_pipe(err)) return ec;
        HANDLE child_ends[] = {in.read.get(), out.write.get(), err.write.get()};

        if (auto ec = make_job(job_)) return ec;
        AttributeList attributes;
        if (auto ec = attributes.inherit_only(child_ends, std::size(child_ends))) return ec;

        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = in.read.get();
        startup.StartupInfo.hStdOutput = out.write.get();
        startup.StartupInfo.hStdError = err.write.get();
        startup.lpAttributeList = attributes.get();

        // Only a bare name that may be searched is left to the system's search rules (which
        // also add ".exe"); anything else is named as the application, so no other file can start.
        const bool searched = request.search_path && !request.program.has_parent_path();
        const wchar_t* application = searched ? nullptr : program.c_str();

        // Set up before the start, so a stop that comes at any moment after the list's check
        // wakes the wait.
        if (request.stop.stop_possible()) {
            stop_event_ = UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            if (!stop_event_.is_open()) return last_error();
            on_stop_.emplace(request.stop, Waker{stop_event_.get()});
        }

        PROCESS_INFORMATION started{};
        {
            const std::lock_guard lock(SPAWN_MUTEX);
            for (HANDLE end : child_ends) {
                if (!SetHandleInformation(end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return last_error();
            }
            std::error_code error;
            for (int attempt = 1;; ++attempt) {
                if (CreateProcessW(
                        application, command_line.data(), nullptr, nullptr, TRUE,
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
        const UniqueHandle main_thread(started.hThread);
        process_ = UniqueHandle(started.hProcess);
        // Where the system refuses (an enclosing job that forbids nesting), a timeout still
        // ends the child itself.
        in_job_ = AssignProcessToJobObject(job_.get(), process_.get()) != 0;

        if (request.stdin_bytes.empty()) in.write.reset();
        if (auto ec = pumps_.start(std::move(in.write), std::move(out.read), std::move(err.read),
                                   request.stdin_bytes, request.output_limit.value_or(SIZE_MAX),
                                   reading_.stdout_limit))
            return ec;
        if (ResumeThread(main_thread.get()) == static_cast<DWORD>(-1)) return last_error();

        listed.id = started.dwProcessId;
        listed.process = process_.get();
        listed.job = in_job_ ? job_.get() : nullptr;
        // The input is not waited for: once the child is gone nobody reads it any more. The
        // stop goes first, and so wins over any end that comes with it.
        if (stop_event_.is_open()) waits_.push_back(stop_event_.get());
        first_end_ = waits_.size();
        waits_.insert(waits_.end(), {process_.get(), pumps_.output_thread(), pumps_.error_thread()});
        return {};
    }

    // One wait for all of them could not also wake on the stop, so each end is taken off
    // as it comes.
    std::error_code wait(const Deadline& deadline, ChildState& state) override {
        const DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(waits_.size()), waits_.data(), FALSE,
                                                    deadline.wait_milliseconds(INFINITE, INFINITE - 1));
        if (waited == WAIT_FAILED) return last_error();
        // A limit longer than one wait can span, or the stop: the loop's to tell.
        if (waited == WAIT_TIMEOUT) return {};
        const std::size_t index = waited - WAIT_OBJECT_0;
        if (index < first_end_) return {};
        waits_.erase(waits_.begin() + static_cast<std::ptrdiff_t>(index));
        state.over_limit = pumps_.over_limit();
        state.ended = !waiting_for(process_.get());
        state.outputs_closed = !waiting_for(pumps_.output_thread()) && !waiting_for(pumps_.error_thread());
        return {};
    }

    bool ended() override { return WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }

    std::error_code end() override {
        kill();
        if (WaitForSingleObject(process_.get(), INFINITE) == WAIT_FAILED) return last_error();
        return {};
    }

    void end_leftovers() override {
        if (in_job_) TerminateJobObject(job_.get(), KILLED_EXIT_CODE);
    }

    std::error_code take_status(ExitStatus& status, bool& taken) override {
        DWORD code = 0;
        if (!GetExitCodeProcess(process_.get(), &code)) return last_error();
        status.code = code;
        taken = true;
        return {};
    }

    // The pumps go on reading until the last writer of each output is gone.
    void keep_leftover_output() override {}

    void take_outputs(ChildResult& result) override {
        finish_pumps();
        pumps_.take(result);
    }

private:
    void kill() const {
        // The child may have ended on its own a moment ago; either way it is gone.
        if (in_job_) {
            TerminateJobObject(job_.get(), KILLED_EXIT_CODE);
        } else {
            TerminateProcess(process_.get(), KILLED_EXIT_CODE);
        }
    }

    bool waiting_for(HANDLE handle) const {
        return std::find(waits_.begin() + static_cast<std::ptrdiff_t>(first_end_), waits_.end(), handle) !=
               waits_.end();
    }

    // What the child left running would go when the job closes; it goes now, and with it the
    // last holders of the pipes, so the pumps end.
    void finish_pumps() {
        if (pumps_finished_) return;
        pumps_finished_ = true;
        end_leftovers();
        pumps_.wait_ended(in_job_ ? INFINITE : LEFTOVER_WAIT_MS);
    }

    detail::ChildReading reading_;
    UniqueHandle job_;  // closing it ends whatever the child left running
    UniqueHandle process_;
    bool in_job_ = false;
    windows::PumpExchange pumps_;
    // Declared before the callback that sets it, so the callback is gone before it closes.
    UniqueHandle stop_event_;
    std::optional<std::stop_callback<Waker>> on_stop_;
    std::vector<HANDLE> waits_;
    std::size_t first_end_ = 0;
    bool pumps_finished_ = false;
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

std::unique_ptr<ChildProcess> make_child_process(const ChildReading& reading) {
    prepare_process();
    return std::make_unique<WindowsChild>(reading);
}

}  // namespace detail

}  // namespace platform
