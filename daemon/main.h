// The tagwatch daemon: start-up and the polling loop.
#pragma once

// Start-up steps; 0 when the polling loop may begin, otherwise the exit status.
int start_daemon(int argc, char **argv);
// One pass of the polling loop.
void poll_pass();
// Start-up, then the polling loop, which never ends; returns only the exit
// status of a failed start-up.
int tagwatch_main(int argc, char **argv);

// How many 10 ms checks a command gets before it is killed (6000: 60 s).
void set_command_poll_limit(int polls);
