// Test hooks of the command runner.
#pragma once

#include <sys/types.h>

// How many 10 ms looks a command gets before it is killed (6000: 60 s); a
// hook gets as long on the board's monotonic clock.
void set_command_poll_limit(int polls);
// The shell that runs the commands ("/bin/sh"); tests point it at a file
// that cannot be run.
void set_shell_path(const char *path);
// What sends the kill to a command's process group: kill(2) unless a test
// puts one in its place that fails.
void set_signal_sender(int (*sender)(pid_t pid, int signal_number));
