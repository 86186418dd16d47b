// The configuration file: one stream, opened once, searched from its first
// line at every lookup.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Path of the configuration file; a program that runs the daemon elsewhere
// (the simulator) may set it before start-up.
extern char config_file[255];

int open_config_file(const char *path);
int find_config_param(const char *key, char *destination, size_t copy_length, int log);
// Validates UID= and GID=: 0 when the rules are met, with *uid the user to
// switch to and *gid the group (NO_UID, NO_GID: stays as it is); -1 when they
// are not (already reported).  Changes no id.
int read_conf_uid(uid_t *uid, gid_t *gid);
void close_config_file();

// "No user id given": (uid_t)-1 is no valid user id.
inline constexpr uid_t NO_UID = static_cast<uid_t>(-1);
inline constexpr gid_t NO_GID = static_cast<gid_t>(-1);

// A configuration value that is a whole decimal number: digits only, at least
// one.  Sets *number (saturated at its largest value) and gives true.
bool parse_whole_number(const char *text, unsigned long long *number);

