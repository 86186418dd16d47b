#include "report.h"

#include "board.h"
#include "rc522.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

bool start_up_over;

} // namespace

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
        if (priority == LOG_ERR && !start_up_over && isatty(STDERR_FILENO) == 1) {
            size_t length = std::strlen(message);
            std::fprintf(stderr, length > 0 && message[length - 1] == '\n' ? "%s" : "%s\n", message);
        }
    }
    va_end(args);
}

void end_start_up_reports()
{
    start_up_over = true;
}
