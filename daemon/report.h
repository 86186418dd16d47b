// The daemon's one way of telling: every module reports through here, so
// that no module includes another's header just to say something.
#pragma once

// Where a report goes: by the debug flag (standard error in debug mode,
// otherwise syslog), or to syslog whatever the mode.
enum ReportRoute { REPORT_BY_MODE, REPORT_TO_SYSLOG };

// Reports a message; priority is LOG_ERR or LOG_INFO, the facility is always
// LOG_DAEMON.  The message is formatted once and handed to the board's
// syslog as data.
void report(ReportRoute route, int priority, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
