// The daemon's signals.  SIGTERM, SIGINT and SIGHUP stop it, each alike.
// The handler only records the signal and cuts the board's sleeps short; the
// loop looks at it at every pass and at every 10 ms look at a tag line's
// command, and hands it to the daemon's stop routine there, which ends
// whatever the daemon runs and then takes the signal again, so that whoever
// stopped it sees how.  SIGCHLD inherited as ignored is set back to its
// default, or the commands' outcomes would be lost.
#pragma once

// Ends the daemon for the stop signal of that number; never returns.
using StopRoutine = void (*)(int signal_number);

// At start-up: the stop signals handled and not blocked, SIGCHLD at its
// default, and stop what end_if_stopped calls.  False when that cannot be
// had (reported).
bool set_up_signals(StopRoutine stop);
// Hands a stop signal that has come to the stop routine (which never
// returns); otherwise returns at once.
void end_if_stopped();
// The last step of a stop: the signal back at its default action and taken
// again; where it does not end the process, it exits with 128 plus the
// signal's number, as a shell tells such an end.
[[noreturn]] void take_signal_again(int signal_number);
