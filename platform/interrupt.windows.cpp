#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>

#include "platform/children.hpp"
#include "platform/error.windows.hpp"
#include "platform/interrupt.hpp"
#include "platform/windows_h.hpp"

namespace platform {
namespace {

// The status a console interrupt gives a process that does not handle it.
constexpr UINT INTERRUPTED_EXIT_CODE = 0xC000013A;

std::function<void()>* ON_INTERRUPT = nullptr;
std::function<void()>* ON_UNSETTLED = nullptr;
DWORD SETTLE_MS = 0;
std::atomic<int> REQUESTS{0};
// Set once what the first request stopped has tidied up; made before the handler is.
HANDLE SETTLED = nullptr;

// Takes no lock a running case may hold and waits for nothing, so it works in every state.
void end_children_now() {
    detail::children().end_all_now();
    detail::end_strays_now();
}

[[noreturn]] void end_now() {
    // Not ExitProcess: the other threads may hold the runtime's locks that it would take.
    TerminateProcess(GetCurrentProcess(), INTERRUPTED_EXIT_CODE);
    ExitProcess(INTERRUPTED_EXIT_CODE);
}

// Runs on a thread the system starts for each event, so it may block.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    if (REQUESTS.fetch_add(1) > 0) {
        end_children_now();
        end_now();
    }
    // The caller's stop: each run_child that sees it ends its own tool, so nothing that
    // waits on a tool ever sees it ended without seeing the stop.
    (*ON_INTERRUPT)();
    // Ends once the cases have settled, even while the main thread is blocked writing, and
    // at the bound whatever they do; the main thread may end the process before either.
    if (WaitForSingleObject(SETTLED, SETTLE_MS) == WAIT_TIMEOUT) (*ON_UNSETTLED)();
    end_children_now();
    end_now();
}

}  // namespace

std::error_code watch_interrupts(std::function<void()> on_interrupt, std::function<void()> on_unsettled,
                                 std::chrono::milliseconds settle_within) {
    static std::atomic<bool> watching{false};
    if (watching.exchange(true)) return {};
    // Manual reset: once settled, it stays so for every later wait.
    SETTLED = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (SETTLED == nullptr) return windows::last_error();
    // Kept for the life of the process: the handler may run until its very end.
    ON_INTERRUPT = new std::function<void()>(std::move(on_interrupt));
    ON_UNSETTLED = new std::function<void()>(std::move(on_unsettled));
    SETTLE_MS = static_cast<DWORD>(settle_within.count());
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) return windows::last_error();
    return {};
}

void interrupts_settled() {
    if (SETTLED != nullptr) (void)SetEvent(SETTLED);
}

void end_as_interrupted() {
    end_children_now();
    end_now();
}

}  // namespace platform
