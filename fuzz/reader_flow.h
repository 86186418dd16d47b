// One input of the chaotic reader, shared by the fuzz target (on a chip that
// answers from the input) and by the seed recorder (on the simulated reader,
// whose answers become the seeds).
#pragma once

#include "board.h"

#include <string>

// Start-up of the daemon on a board: a configuration without tag lines, so
// that every tag is new and dumped into dump_dir and no command is forked.
// Aborts when start-up fails.
void start_reader_daemon(Board &b, const std::string &dir, const std::string &dump_dir);

// The chip reset, passes of the polling loop, and the driver's commands that
// the daemon does not use.  after_pass runs after each pass.
void reader_flow(void (*after_pass)(void *), void *context);
