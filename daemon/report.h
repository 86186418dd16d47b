// The daemon's one way of telling: every module reports through here, so
// that no module includes another's header just to say something.
#pragma once

// Where a report goes: by the debug flag (standard error in debug mode,
// otherwise syslog), or to syslog whatever the mode.
enum ReportRoute { REPORT_BY_MODE, REPORT_TO_SYSLOG };

// Reports a message; priority is LOG_ERR or LOG_INFO, the facility is always
// LOG_DAEMON.  The message is formatted once and handed to the board's
// syslog as data.  During start-up a failure that goes to syslog is also
// written to standard error when that is a terminal, so that whoever started
// the daemon from a shell sees why it stopped.
void report(ReportRoute route, int priority, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Start-up is over: from now on syslog messages go to syslog only.
void end_start_up_reports();
