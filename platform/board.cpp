#include "board.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {
Board *current_board = nullptr;
std::atomic<bool> sleeping_ended{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");
// A byte in it wakes every sleep: a flag looked at before a sleep could be
// set just after the look, and the sleep would then last its whole length.
int wake_pipe[2] = {-1, -1};
constexpr uint64_t NS_PER_S = 1000000000u;
}

void Message::format(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
}

Board &board()
{
    if (current_board == nullptr) {
        // A programming error, not a run-time condition: every entry point sets a board first.
        std::fputs("tagwatch: no board set\n", stderr);
        std::abort();
    }
    return *current_board;
}

void set_board(Board &b)
{
    current_board = &b;
}

uint64_t machine_monotonic_ns()
{
    struct timespec now;
    // CLOCK_MONOTONIC is always there; only a bad argument could fail.
    if (clock_gettime(CLOCK_MONOTONIC, &now) == -1)
        return 0;
    return static_cast<uint64_t>(now.tv_sec) * NS_PER_S + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t Board::real_monotonic_ns()
{
    return machine_monotonic_ns();
}

int64_t Board::wall_clock_ns()
{
    struct timespec now;
    // CLOCK_REALTIME is always there; only a bad argument could fail.
    if (clock_gettime(CLOCK_REALTIME, &now) == -1)
        return 0;
    return static_cast<int64_t>(now.tv_sec) * static_cast<int64_t>(NS_PER_S) + now.tv_nsec;
}

void Board::real_sleep_us(uint32_t usec)
{
    sleep_unless_interrupted(static_cast<uint64_t>(usec) * 1000u);
}

void interrupt_sleeps()
{
    sleeping_ended = true;
    if (wake_pipe[1] != -1) {
        const int saved_errno = errno;
        // A full pipe already wakes every sleep.
        (void)!write(wake_pipe[1], "", 1);
        errno = saved_errno;
    }
}

bool arm_sleep_interrupts()
{
    return wake_pipe[0] != -1 || pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

void sleep_unless_interrupted(uint64_t ns)
{
    const uint64_t start = machine_monotonic_ns();
    const uint64_t deadline = start + ns;
    // Without the pipe, ppoll waits on no descriptor: a plain sleep.
    struct pollfd wake = {wake_pipe[0], POLLIN, 0};
    const nfds_t watched = wake_pipe[0] != -1 ? 1 : 0;
    for (uint64_t now = start; now < deadline && !sleeps_interrupted(); now = machine_monotonic_ns()) {
        const uint64_t left = deadline - now;
        const struct timespec span = {static_cast<time_t>(left / NS_PER_S), static_cast<long>(left % NS_PER_S)};
        if (ppoll(&wake, watched, &span, nullptr) != -1)
            return;
        // The driver relies on its guard times: should ppoll itself fail,
        // the rest is slept without it.
        if (errno != EINTR) {
            (void)nanosleep(&span, nullptr);
            return;
        }
    }
}

void sleep_whole(uint64_t ns)
{
    const uint64_t deadline = machine_monotonic_ns() + ns;
    const struct timespec until = {static_cast<time_t>(deadline / NS_PER_S), static_cast<long>(deadline % NS_PER_S)};
    // It returns its error; only a signal's (EINTR) leaves a rest to sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

bool sleeps_interrupted()
{
    return sleeping_ended;
}
