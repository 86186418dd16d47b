#include "report.h"

#include "board.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

uint8_t debug = 0;

namespace {

enum class Destination { by_mode, syslog, debug_only };

struct Route {
    Destination destination;
    int priority;
};

// Every kind's route and priority.
Route route_of(ReportKind kind)
{
    switch (kind) {
    case ReportKind::failure:
        return {Destination::by_mode, LOG_ERR};
    case ReportKind::notice:
        return {Destination::by_mode, LOG_INFO};
    case ReportKind::journal_failure:
        return {Destination::syslog, LOG_ERR};
    case ReportKind::journal_notice:
        return {Destination::syslog, LOG_INFO};
    case ReportKind::debug_trace:
        return {Destination::debug_only, LOG_DEBUG};
    }
    __builtin_unreachable();   // every kind has its case above
}

bool start_up_over;

} // namespace

void report(ReportKind kind, const char *fmt, ...)
{
    const Route route = route_of(kind);
    if (route.destination == Destination::debug_only && !debug)
        return;
    va_list args;
    va_start(args, fmt);
    if (route.destination != Destination::syslog && debug) {
        std::vfprintf(stderr, fmt, args);
    } else {
        char message[1024];
        std::vsnprintf(message, sizeof message, fmt, args);
        board().syslog(LOG_DAEMON | route.priority, message);
        if (route.priority == LOG_ERR && !start_up_over && isatty(STDERR_FILENO) == 1) {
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
