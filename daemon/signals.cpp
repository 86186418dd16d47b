#include "signals.h"

#include "board.h"
#include "report.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
// A process ended by a signal that it could not take again ends as a
// shell would report it.
constexpr int EXIT_BY_SIGNAL = 128;

// The stop signal that came; 0 while none has.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set in a signal handler");
StopRoutine stop_routine;

extern "C" void record_stop(int signal_number)
{
    stop_signal = signal_number;
    interrupt_sleeps();
}

bool set_action(int signal_number, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    // Calls that a stop signal interrupts are resumed: the loop looks at it
    // soon enough, and no read or write of the daemon's need be retried.
    action.sa_flags = SA_RESTART;
    if (sigemptyset(&action.sa_mask) == 0 && sigaction(signal_number, &action, nullptr) == 0)
        return true;
    report(ReportKind::failure, "Can't set up signal %d: %s\n", signal_number, std::strerror(errno));
    return false;
}

} // namespace

bool set_up_signals(StopRoutine stop)
{
    stop_routine = stop;
    if (!arm_sleep_interrupts()) {
        report(ReportKind::failure, "Can't set up the wake-up of sleeps: %s\n", std::strerror(errno));
        return false;
    }
    sigset_t stop_set;
    if (sigemptyset(&stop_set) == -1)
        return false;
    for (int signal_number : STOP_SIGNALS)
        if (!set_action(signal_number, record_stop) || sigaddset(&stop_set, signal_number) == -1)
            return false;
    // A stop signal that the daemon was started with blocked would never
    // reach the handler.
    if (int error = pthread_sigmask(SIG_UNBLOCK, &stop_set, nullptr); error != 0) {
        report(ReportKind::failure, "Can't unblock the stop signals: %s\n", std::strerror(error));
        return false;
    }
    // Ignored, SIGCHLD would have the kernel reap every command at its end
    // and no wait would see it.
    return set_action(SIGCHLD, SIG_DFL);
}

void end_if_stopped()
{
    if (const int signal_number = stop_signal; signal_number != 0)
        stop_routine(signal_number);
}

void take_signal_again(int signal_number)
{
    sigset_t just_this;
    if (set_action(signal_number, SIG_DFL) && sigemptyset(&just_this) == 0 &&
        sigaddset(&just_this, signal_number) == 0 && pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr) == 0)
        (void)raise(signal_number);
    _exit(EXIT_BY_SIGNAL + signal_number);
}
