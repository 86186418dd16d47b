// Test hooks of the dump files: a test chooses how a dump is made whole.
#pragma once

// How a dump file is made whole before it gets its name: an unnamed file
// linked in, or a temporary name renamed without replacing; in place where
// the filesystem offers neither.  The daemon starts with the first and moves
// down as the filesystem (or a missing /proc, through which an unnamed file
// is linked) refuses.
enum class DumpMethod { unnamed_file, temporary_name, in_place };
void set_dump_method(DumpMethod method);
