#include "board.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
Board *current_board = nullptr;
std::atomic<bool> sleeping_ended{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");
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

void interrupt_sleeps()
{
    sleeping_ended = true;
}

bool sleeps_interrupted()
{
    return sleeping_ended;
}
