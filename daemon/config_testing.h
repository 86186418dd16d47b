// Test hooks of the configuration lookup, for its tests and the fuzzer.
#pragma once

#include <cstddef>

// Reads less at a time than CONFIG_READ_SIZE (at least 257 bytes), so that
// small files are read in several pieces too.
void set_config_read_size(size_t size);
// Called after each piece a lookup has read and searched, so that a test can
// write to the file between two reads.  nullptr: none.
void set_config_piece_hook(void (*hook)());
// Closes the file that open_config_file opened, so that a program that
// starts the daemon again and again opens it anew each time.
void close_config_file();
