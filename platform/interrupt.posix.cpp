#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include "platform/children.hpp"
#include "platform/interrupt.hpp"

namespace platform {
namespace {

// Each stops a run as SIGTERM does. The ones meant for debugging (SIGQUIT, SIGTRAP, SIGABRT,
// SIGSEGV, SIGPROF) keep their default, so a core or a profile still comes of them.
constexpr int WATCHED[] = {
    SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGIO, SIGXCPU,
#ifdef SIGPWR
    SIGPWR,
#endif
};

std::atomic<int> FIRST_SIGNAL{0};
std::atomic<bool> WATCHING{false};
pthread_t MAIN_THREAD{};

// Never sent from outside: the run's settling tells the watch through the first, and the
// watch ends the main thread, wherever it waits, through the second.
int settled_signal() { return SIGRTMIN + 1; }
int end_main_signal() { return SIGRTMIN + 2; }

// Waits for nothing, and takes only the child list's lock, which no one holds while waiting,
// so it works in every state.
void end_children_now() {
    detail::children().end_all_now();
    detail::end_strays_now();
}

// Safe in a signal handler: it takes no lock and allocates nothing.
[[noreturn]] void die_by(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    // Only when the signal could not end us after all.
    std::_Exit(128 + signal);
}

// On the main thread, sent only once the cases have settled. A write under way there either
// completes first (the kernel delivers the signal as the call returns) or was blocked on a
// reader that went quiet, which nothing would ever end otherwise.
void end_main_thread(int) {
    const int signal = FIRST_SIGNAL.load();
    die_by(signal != 0 ? signal : SIGINT);
}

timespec to_timespec(std::chrono::steady_clock::duration span) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    return timespec{static_cast<std::time_t>(seconds.count()),
                    static_cast<long>(std::chrono::nanoseconds(span - seconds).count())};
}

// Until a second request, or the bound. Once the cases settle, the main thread is ended and
// this goes on waiting only in case it cannot be.
[[noreturn]] void watch(const sigset_t& watched, const std::function<void()>& on_interrupt,
                        const std::function<void()>& on_unsettled, std::chrono::milliseconds settle_within) {
    int signal = 0;
    while (::sigwait(&watched, &signal) != 0) {
    }
    FIRST_SIGNAL = signal;
    const auto until = std::chrono::steady_clock::now() + settle_within;
    // The caller's stop, set before anything is woken or ended, so nothing that waits on
    // a tool ever sees it ended without seeing the stop.
    on_interrupt();
    sigset_t waited = watched;
    sigaddset(&waited, settled_signal());
    int second = 0;
    bool settled = false;
    for (;;) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        const timespec wait = to_timespec(left);
        siginfo_t info{};
        const int got = ::sigtimedwait(&waited, &info, &wait);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;  // the bound
        if (got != settled_signal()) {
            second = got;
            break;
        }
        settled = true;
        end_children_now();
        ::pthread_kill(MAIN_THREAD, end_main_signal());
    }
    if (second == 0 && !settled) on_unsettled();
    end_children_now();
    die_by(second != 0 ? second : signal);
}

}  // namespace

std::error_code watch_interrupts(std::function<void()> on_interrupt, std::function<void()> on_unsettled,
                                 std::chrono::milliseconds settle_within) {
    static std::atomic<bool> called{false};
    if (called.exchange(true)) return {};
    sigset_t watched;
    sigemptyset(&watched);
    bool any = false;
    for (const int signal : WATCHED) {
        struct sigaction current {};
        // Started ignored (nohup, a shell's background job): whoever started us wants it so.
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&watched, signal);
        any = true;
    }
    if (!any) return {};
    sigset_t blocked = watched;
    sigaddset(&blocked, settled_signal());
    // Blocked here, before any other thread exists, so every thread inherits the mask and
    // the signals wait for the watch; children start with an empty mask of their own.
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr))
        return {error, std::generic_category()};
    MAIN_THREAD = ::pthread_self();
    struct sigaction ending {};
    ending.sa_handler = end_main_thread;
    sigfillset(&ending.sa_mask);
    (void)::sigaction(end_main_signal(), &ending, nullptr);
    try {
        // Nothing here runs in a signal handler: the watch takes the signals as plain events.
        std::thread([watched, on_interrupt = std::move(on_interrupt), on_unsettled = std::move(on_unsettled),
                     settle_within] {
            watch(watched, on_interrupt, on_unsettled, settle_within);
        }).detach();
    } catch (const std::system_error& refused) {
        // No watch: the signals end the process as they end any program.
        ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
        std::signal(end_main_signal(), SIG_DFL);
        return refused.code();
    }
    WATCHING = true;
    return {};
}

void interrupts_settled() {
    // Pending until the watch takes it, which it does only after a request; without a watch
    // the signal would end the process.
    if (WATCHING.load()) ::kill(::getpid(), settled_signal());
}

void end_as_interrupted() {
    end_children_now();
    const int signal = FIRST_SIGNAL.load();
    die_by(signal != 0 ? signal : SIGINT);
}

}  // namespace platform
