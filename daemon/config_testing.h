// Test hooks of the configuration lookup, for its tests, the fuzzer and the
// benchmarks: how much it reads at a time, what it sees of the file's
// stamps, and the file closed for a start-up run again.
#pragma once

#include <sys/stat.h>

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

// Called on every look at the file (its stamps after open, before and after
// each reading) before the lookup uses them: a test may give the times that
// a filesystem with coarse timestamps would have, or age them so that a file
// just written counts as long quiet.  nullptr: the stamps as they are.
void set_config_stamp_filter(void (*filter)(struct stat &st));

// A stamp filter that moves the change time an hour back: every file counts
// as quiet at once, as one that stood unchanged for long does.
void age_config_stamps(struct stat &st);
