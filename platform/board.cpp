#include "board.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
Board *current_board = nullptr;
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
