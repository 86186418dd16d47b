// Tag dump files, whole or absent: a dump gets its name only once all of it
// is on the disk (an unnamed file linked in, or a temporary name renamed
// without replacing), or, on a filesystem that offers neither, is written in
// place and removed again when a write fails.  What stands at the name
// already is never replaced nor followed.
#pragma once

#include <cstddef>

// The longest dump directory, including its final '/'.
inline constexpr size_t DUMP_DIR_MAX = 239;

// Writes a dump's content to fd as it is produced (the tag's pages are read
// meanwhile); false, with errno set, when the file cannot take it.
using DumpContent = bool (*)(int fd);

// Writes text whole; false with errno set when that fails.
bool write_whole(int fd, const char *text, size_t length);

// Writes the dump file dump_dir serial_hex ".txt" once, whole or not at all:
// nothing is done (and no content produced) when something stands at the
// name.  dump_dir ends in '/' and has at most DUMP_DIR_MAX characters.
// Failures are reported.
void write_dump_file(const char *dump_dir, const char *serial_hex, DumpContent content);
