// The command runner's hooks for tests, beside its own header.
#pragma once

#include <sys/types.h>

// What sends the kill to a command's process group: kill(2) unless a test
// puts one in its place that fails.
void set_signal_sender(int (*sender)(pid_t pid, int signal_number));
