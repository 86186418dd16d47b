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
int read_conf_uid(uid_t *uid);
void close_config_file();
