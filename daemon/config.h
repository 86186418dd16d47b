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
    "TAG_HELD_MS=",
    "TAG_HELD_COMMAND=",
    "FEEDBACK_PIN=",
    "FEEDBACK=",
    "MQTT_HOST=",
    "MQTT_PORT=",
    "MQTT_TOPIC=",
    "MQTT_LOGIN_FILE=",
    "MQTT_CAFILE=",
    "MQTT_DISCOVERY=",
    "MQTT_MAX_AGE_S=",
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
// is missing, unreadable, not a regular file or, for a daemon started by
// root, not a file root may trust (untrusted_file).  The file's typos are
// told, once it is quiet.
int open_config_file(const char *path);
// The path of the file open_config_file opened (or of the one named over it
// since): the MQTT client id tells two daemons on one machine apart by it.
const char *opened_config_path();
// Why open_config_file failed last, for instance "No such file or directory".
const char *config_open_failure();
// The value of the first line where key counts: 1 when found (exactly
// copy_length bytes of destination written), 0 when no line has it, -1 when
// the file cannot be read, CONFIG_STILL_WRITTEN when it was still being
// written after 5 s (either told with its reason; the key then counts as
// absent).  log: report the matched line.  A file written within the last
// second, or while the lookup read it, is waited for until it has been quiet
// for a second, in real time, the tag still selected meanwhile.
inline constexpr int CONFIG_STILL_WRITTEN = -2;
int find_config_param(const char *key, char *destination, size_t copy_length, int log);
// A lookup could not read the file since it was opened: a start-up setting
// that it could not read would silently take its default, so start-up ends.
bool config_read_failed();
// Why a daemon started by root must not read a file with these owner and
// mode bits ("not owned by root", "writable by others"), or nullptr: root
// reads only its own files, which no one else may write.  Always nullptr
// for a daemon started by another user.  The configuration and the MQTT
// login file follow this rule.
const char *untrusted_file(const struct stat &st);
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

