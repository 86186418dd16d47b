// Test hooks of the configuration module: what a lookup sees of the file's
// stamps.
#pragma once

#include <sys/stat.h>

// Called on every look at the file (its stamps after open, before and after
// each reading) before the lookup uses them: a test may give the times that
// a filesystem with coarse timestamps would have, or age them so that a file
// just written counts as long quiet.  nullptr: the stamps as they are.
void set_config_stamp_filter(void (*filter)(struct stat &st));

// A stamp filter that moves both times an hour back: every file counts as
// quiet at once, as one that stood unchanged for long does.
void age_config_stamps(struct stat &st);
