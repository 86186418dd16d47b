// The configuration file: opened once at start-up and kept open; every lookup
// reads it again from its first line.
#pragma once

#include <sys/stat.h>

#include <cstddef>

// Path of the configuration file; a program that runs the daemon elsewhere
// (the simulator) may set it before start-up.
extern char config_file[255];
// TAGWATCH_CONFIG=, an absolute path, names another file for this daemon (one
// of several readers on a board).  0 when config_file is set from it or the
// variable is not set; 1 when it is no absolute path that fits (reported).
int config_path_from_environment();

// Every setting key of the daemon, with its '='.  In a line a key counts only
// where no other key (one of these, or a tag key) starts before it, so every
// key that any part of the daemon reads belongs here.
// clang-format off
inline constexpr const char *setting_keys[] = {
    "GPIO=",
    "SPI_SPEED=",
    "UID=",
    "GID=",
    "NEW_TAG_PATH=",
    "SPI_DEVICE=",
    "GPIO_CHIP=",
    "NEW_TAG_COMMAND=",
    "EVERY_TAG_COMMAND=",
    "TAG_REMOVED_COMMAND=",
    "TAG_GONE_MS=",
    "MQTT_HOST=",
    "MQTT_PORT=",
    "MQTT_TOPIC=",
    "MQTT_LOGIN_FILE=",
    "MQTT_CAFILE=",
    "MQTT_DISCOVERY=",
};
// clang-format on

// A lookup reads the file this many bytes at a time.
inline constexpr size_t CONFIG_READ_SIZE = 64 * 1024;

// Opens path for reading and keeps it only when it is a regular file: a FIFO
// would block start-up, a device such as /dev/zero never ends, a directory
// reads as nothing.  The descriptor (close-on-exec: the commands must not
// inherit a root-only file), or -1 and why.  The MQTT login file is opened
// so too.
int open_regular(const char *path, struct stat *st, const char **reason);

// Opens the file at start-up; 0 when it is open (or already was), -1 when it
// is missing, unreadable or not a regular file.  The file's typos are told.
int open_config_file(const char *path);
// Why open_config_file failed last, for instance "No such file or directory".
const char *config_open_failure();
// The value of the first line where key counts: 1 when found (exactly
// copy_length bytes of destination written), 0 when no line has it, -1 when
// the file cannot be read (the key then counts as absent).  log: report the
// matched line.  A lookup is done again when the file changed while it was
// read, and a file that keeps changing has no key.
int find_config_param(const char *key, char *destination, size_t copy_length, int log);
// A text setting, such as a path: its value, terminated, in text, or empty
// when the key is absent.  True when the value is not empty.
template <size_t N> bool find_config_text(const char *key, char (&text)[N])
{
    if (find_config_param(key, text, N - 1, 1) != 1)
        text[0] = '\0';
    text[N - 1] = '\0';
    return text[0] != '\0';
}

// A configuration value that is a whole decimal number: digits only, at least
// one.  Sets *number (saturated at its largest value) and gives true.
bool parse_whole_number(const char *text, unsigned long long *number);

