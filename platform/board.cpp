#include "board.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
Board *current_board = nullptr;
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

void board_syslog(int priority, const char *fmt, ...)
{
    char message[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    board().syslog(priority, message);
}
