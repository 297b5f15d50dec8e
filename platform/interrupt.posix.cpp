#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/children.hpp"
#include "platform/interrupt.hpp"

namespace platform {
namespace {

constexpr int WATCHED[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> FIRST_SIGNAL{0};

// Waits for nothing, and takes only the child list's lock, which no one holds while waiting,
// so it works in every state.
void end_children_now() {
    detail::children().end_all_now();
    detail::end_strays_now();
}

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

timespec to_timespec(std::chrono::milliseconds span) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    return timespec{static_cast<std::time_t>(seconds.count()),
                    static_cast<long>(std::chrono::nanoseconds(span - seconds).count())};
}

}  // namespace

void watch_interrupts(std::function<void()> on_interrupt, std::chrono::milliseconds grace) {
    static std::atomic<bool> watching{false};
    if (watching.exchange(true)) return;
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
    // Blocked here, before any other thread exists, so every thread inherits the mask and
    // the signals wait for the watch; children start with an empty mask of their own.
    if (!any || ::pthread_sigmask(SIG_BLOCK, &watched, nullptr) != 0) return;
    // Nothing here runs in a signal handler: the watch takes the signals as plain events.
    std::thread([watched, on_interrupt = std::move(on_interrupt), grace] {
        int signal = 0;
        while (::sigwait(&watched, &signal) != 0) {
        }
        FIRST_SIGNAL = signal;
        // The caller's stop, set before anything is woken or ended, so nothing that waits on
        // a tool ever sees it ended without seeing the stop.
        on_interrupt();
        const timespec wait = to_timespec(grace);
        siginfo_t second{};
        int got = -1;
        do {
            got = ::sigtimedwait(&watched, &second, &wait);
        } while (got < 0 && errno == EINTR);
        end_children_now();
        die_by(got > 0 ? got : signal);
    }).detach();
}

void end_as_interrupted() {
    end_children_now();
    const int signal = FIRST_SIGNAL.load();
    die_by(signal != 0 ? signal : SIGINT);
}

}  // namespace platform
