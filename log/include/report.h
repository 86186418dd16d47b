// The one way tagwatch tells anything: every message goes through report(),
// and where it goes is a property of its kind, decided in one place.  The
// daemon, the reader driver and the back ends all report here; this module
// sits below them and depends only on the board's syslog.
#pragma once

#include <cstdint>

// Set from the daemon's -d before anything else runs: messages by mode go to
// standard error, and the traces of debug mode appear.
extern uint8_t debug;

enum class ReportKind {
    failure,          // LOG_ERR: standard error in debug mode, otherwise syslog
    notice,           // LOG_INFO: standard error in debug mode, otherwise syslog
    journal_failure,  // LOG_ERR: syslog whatever the mode
    journal_notice,   // LOG_INFO: syslog whatever the mode
    debug_trace,      // standard error in debug mode, nothing otherwise
};

// Reports a message of the kind; the facility is always LOG_DAEMON.  The
// message is formatted once and handed to the board's syslog as data.
// During start-up a LOG_ERR message that goes to syslog is also written to
// standard error when that is a terminal, so that whoever started the daemon
// from a shell sees why it stopped.
void report(ReportKind kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Start-up is over: from now on syslog messages go to syslog only.
void end_start_up_reports();
