#include "report.h"

#include "board.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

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

// Read by the MQTT network thread, which reports too.
std::atomic<bool> start_up_over{false};

// Whether the last message written to standard error lacked its line end,
// as "Can't open config file!" does: the next one then starts on a new line.
// The MQTT network thread reports too.
std::atomic<bool> terminal_line_open{false};

// A message on standard error, on a line of its own.
void put_on_terminal(const char *text, size_t length)
{
    if (terminal_line_open)
        std::fputc('\n', stderr);
    std::fputs(text, stderr);
    terminal_line_open = length > 0 && text[length - 1] != '\n';
}

void write_to_terminal(const char *fmt, va_list args)
{
    va_list again;
    va_copy(again, args);
    char short_text[1024];
    const int length = std::vsnprintf(short_text, sizeof short_text, fmt, args);
    if (length > 0) {
        std::string long_text;
        const char *text = short_text;
        if (static_cast<size_t>(length) >= sizeof short_text) {
            long_text.resize(static_cast<size_t>(length));
            std::vsnprintf(long_text.data(), long_text.size() + 1, fmt, again);
            text = long_text.c_str();
        }
        put_on_terminal(text, static_cast<size_t>(length));
    }
    va_end(again);
}

} // namespace

void report(ReportKind kind, const char *fmt, ...)
{
    const Route route = route_of(kind);
    if (route.destination == Destination::debug_only && !debug)
        return;
    va_list args;
    va_start(args, fmt);
    if (route.destination != Destination::syslog && debug) {
        write_to_terminal(fmt, args);
    } else {
        char message[1024];
        std::vsnprintf(message, sizeof message, fmt, args);
        board().syslog(LOG_DAEMON | route.priority, message);
        if (route.priority == LOG_ERR && !start_up_over && isatty(STDERR_FILENO) == 1) {
            // Its own line, ended there.
            put_on_terminal(message, std::strlen(message));
            if (terminal_line_open.exchange(false))
                std::fputc('\n', stderr);
        }
    }
    va_end(args);
}

void end_start_up_reports()
{
    start_up_over = true;
}
