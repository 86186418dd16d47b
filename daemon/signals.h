// The daemon's signals.  SIGTERM, SIGINT and SIGHUP stop it, each alike:
// every command it runs (the tag line's and the hooks) is killed with its
// process group and reaped, and then the daemon ends by that same signal,
// so that whoever stopped it sees how.  The handler only records the signal
// and cuts the board's sleeps short; the loop looks at it at every pass and
// at every 10 ms look at a tag line's command, and does the rest there.
// SIGCHLD inherited as ignored is set back to its default, or the commands'
// outcomes would be lost.
#pragma once

// At start-up: the stop signals handled and not blocked, SIGCHLD at its
// default.  False when that cannot be had (reported).
bool set_up_signals();
// Ends the daemon when a stop signal has come (never returns then);
// otherwise returns at once.
void end_if_stopped();
