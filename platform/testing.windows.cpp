#include "platform/testing.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "platform/error.windows.hpp"
#include "platform/handle.windows.hpp"
#include "platform/utf16.windows.hpp"
#include "platform/windows_h.hpp"

// After <windows.h>, which it relies on.
#include <tlhelp32.h>

namespace platform {

std::size_t open_handle_count() {
    DWORD count = 0;
    return ::GetProcessHandleCount(::GetCurrentProcess(), &count) ? count : 0;
}

std::error_code wait_for_child(std::uint64_t, bool) { return std::make_error_code(std::errc::not_supported); }

int open_inheritable_descriptor() { return -1; }

void close_inheritable_descriptor(int) {}

std::error_code keep_descriptors_from_children_one_by_one() {
    return std::make_error_code(std::errc::not_supported);
}

// A child that ended is gone once its last handle is closed; nothing waits to be reaped.
bool has_unreaped_children() { return false; }

bool process_running(std::uint64_t pid) {
    const windows::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!process.is_open()) return false;  // no such process, or already gone
    return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

std::error_code end_process(std::uint64_t pid) {
    const windows::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    if (!process.is_open() || !::TerminateProcess(process.get(), 1)) return windows::last_error();
    return {};
}

// A process's peak working set is readable only while a handle to it is open, and run_child
// closes its handles once the child ends.
std::optional<std::uint64_t> peak_memory_of_children() { return std::nullopt; }

namespace {

using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// Looked up at run time, as its counterpart that sets the name is: older systems and some
// compatibility layers lack it.
GetThreadDescriptionFunction get_thread_description() {
    static const GetThreadDescriptionFunction function = [] {
        const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        if (kernel == nullptr) return GetThreadDescriptionFunction{};
        // Through the generic function pointer type, which any function pointer converts to.
        return reinterpret_cast<GetThreadDescriptionFunction>(
            reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "GetThreadDescription")));
    }();
    return function;
}

}  // namespace

std::error_code current_thread_name(std::string& name) {
    const GetThreadDescriptionFunction describe = get_thread_description();
    if (describe == nullptr) return std::make_error_code(std::errc::not_supported);
    PWSTR description = nullptr;
    const HRESULT result = describe(::GetCurrentThread(), &description);
    if (FAILED(result)) return windows::error_from(HRESULT_CODE(result));
    name = utf16::to_utf8(description);
    ::LocalFree(description);
    return {};
}

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

// There is no call that lists a process's handles, so the small values the system hands out
// are tried one by one.
std::vector<std::string> inherited_descriptors() {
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

void leave_process_holding_stdio(const EnvChange& copy_change) {
    const std::wstring value = copy_change.value ? utf16::from_utf8(*copy_change.value) : std::wstring();
    ::SetEnvironmentVariableW(utf16::from_utf8(copy_change.name).c_str(),
                              copy_change.value ? value.c_str() : nullptr);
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
        // Closing our handles leaves the copy running.
        const windows::UniqueHandle thread(process.hThread);
        const windows::UniqueHandle copy(process.hProcess);
    }
}

std::error_code fork_into_own_session(const std::function<void()>&, const std::function<void()>&, bool) {
    return std::make_error_code(std::errc::not_supported);
}

std::error_code join_parent_process_group() { return std::make_error_code(std::errc::not_supported); }

std::error_code make_fifo(const std::filesystem::path&) { return std::make_error_code(std::errc::not_supported); }

std::error_code make_socket(const std::filesystem::path&) { return std::make_error_code(std::errc::not_supported); }

std::error_code limit_open_handles(std::size_t, std::uint64_t&) {
    return std::make_error_code(std::errc::not_supported);
}

void restore_open_handle_limit(std::uint64_t) {}

std::error_code bind_mount(const std::filesystem::path&, const std::filesystem::path&) {
    return std::make_error_code(std::errc::not_supported);
}

namespace {

// The process that started this one, from a list of every process; 0 when it is not listed.
DWORD parent_process_id() {
    const windows::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.is_open()) return 0;
    const DWORD self = ::GetCurrentProcessId();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
    }
    return 0;
}

// The console hands a Ctrl+C to each of its processes by starting the system's CtrlRoutine on
// a new thread there. Started in the parent alone, it gives the parent just what a Ctrl+C
// would, and nothing to the processes around it, such as the one that waits for the parent.
std::error_code interrupt_parent() {
    const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
    if (routine == nullptr) return windows::last_error();
    const DWORD parent = parent_process_id();
    if (parent == 0) return std::make_error_code(std::errc::no_such_process);
    const windows::UniqueHandle process(::OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                                          PROCESS_VM_OPERATION | PROCESS_VM_READ |
                                                          PROCESS_VM_WRITE,
                                                      FALSE, parent));
    if (!process.is_open()) return windows::last_error();
    const windows::UniqueHandle thread(
        ::CreateRemoteThread(process.get(), nullptr, 0, routine,
                             reinterpret_cast<void*>(static_cast<DWORD_PTR>(CTRL_C_EVENT)), 0, nullptr));
    if (!thread.is_open()) return windows::last_error();
    return {};
}

}  // namespace

std::error_code send_stop_request(StopRequest request) {
    switch (request) {
    case StopRequest::interrupt: return interrupt_parent();
    case StopRequest::interrupt_group:
        // Every process on the console, as a Ctrl+C typed there.
        if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return windows::last_error();
        return {};
    case StopRequest::terminate:
    case StopRequest::hangup:
    default: break;
    }
    return std::make_error_code(std::errc::not_supported);
}

std::error_code signal_sets(std::uint64_t, SignalSets&) {
    return std::make_error_code(std::errc::not_supported);
}

std::uint64_t parent_process_id(std::uint64_t) { return 0; }

std::error_code send_terminate(std::uint64_t) { return std::make_error_code(std::errc::not_supported); }

void make_directory_chain(const std::filesystem::path& root, std::size_t depth) {
    // Each level is named by its whole path, in the form without the length limit of
    // ordinary paths. Under wine a working directory that deep would leave the process
    // unable to end cleanly.
    std::error_code ec;
    std::filesystem::path level = std::filesystem::path(LR"(\\?\)") += std::filesystem::absolute(root, ec);
    for (std::size_t made = 0; !ec && made < depth; ++made) {
        level /= "d";
        std::filesystem::create_directory(level, ec);
    }
}

namespace {

// The standard library's own calls are not supported by this runtime.
std::error_code make_link(const std::filesystem::path& link, const std::filesystem::path& target,
                          DWORD flags) {
    constexpr DWORD UNPRIVILEGED = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    bool made = CreateSymbolicLinkW(link.c_str(), target.c_str(), flags | UNPRIVILEGED);
    if (!made && GetLastError() == ERROR_INVALID_PARAMETER) {
        made = CreateSymbolicLinkW(link.c_str(), target.c_str(), flags);
    }
    if (!made) return windows::last_error();
    // Some emulations report success and make nothing: a link is only made once it is there.
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return std::make_error_code(std::errc::operation_not_supported);
    }
    return {};
}

}  // namespace

std::error_code make_directory_link(const std::filesystem::path& link, const std::filesystem::path& target) {
    return make_link(link, target, SYMBOLIC_LINK_FLAG_DIRECTORY);
}

std::error_code make_file_link(const std::filesystem::path& link, const std::filesystem::path& target) {
    return make_link(link, target, 0);
}

namespace {

HANDLE as_handle(std::uintptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

StderrPipe::StderrPipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    // A small buffer, so a full pipe is soon made.
    if (!::CreatePipe(&read, &write, nullptr, 4096))
        throw std::system_error(windows::last_error(), "CreatePipe");
    read_ = reinterpret_cast<std::uintptr_t>(read);
    write_ = reinterpret_cast<std::uintptr_t>(write);
    saved_ = reinterpret_cast<std::uintptr_t>(::GetStdHandle(STD_ERROR_HANDLE));
    (void)::SetStdHandle(STD_ERROR_HANDLE, write);
}

StderrPipe::~StderrPipe() {
    (void)::SetStdHandle(STD_ERROR_HANDLE, as_handle(saved_));
    ::CloseHandle(as_handle(read_));
    ::CloseHandle(as_handle(write_));
}

std::error_code StderrPipe::fill() {
    const HANDLE write = as_handle(write_);
    DWORD mode = PIPE_NOWAIT;
    if (!::SetNamedPipeHandleState(write, &mode, nullptr, nullptr)) return windows::last_error();
    const char zeros[512] = {};
    std::error_code error;
    for (DWORD written = 1; written > 0;) {
        if (!::WriteFile(write, zeros, sizeof zeros, &written, nullptr)) {
            error = windows::last_error();
            break;
        }
    }
    mode = PIPE_WAIT;
    if (!::SetNamedPipeHandleState(write, &mode, nullptr, nullptr) && !error) error = windows::last_error();
    return error;
}

std::string StderrPipe::drain() {
    const HANDLE read = as_handle(read_);
    std::string bytes;
    char chunk[4096];
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
        DWORD got = 0;
        if (!::ReadFile(read, chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr) || got == 0)
            break;
        bytes.append(chunk, got);
    }
    return bytes;
}

}  // namespace platform
