#include "report.h"

#include "board.h"
#include "rc522.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

void report(ReportRoute route, int priority, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    if (route == REPORT_BY_MODE && debug) {
        std::vfprintf(stderr, fmt, args);
    } else {
        char message[1024];
        std::vsnprintf(message, sizeof message, fmt, args);
        board().syslog(LOG_DAEMON | priority, message);
    }
    va_end(args);
}
