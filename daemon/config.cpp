// The configuration file /etc/RC522.conf: one stream, opened once at start-up;
// every lookup reads it again from the first line, so that tag lines edited
// while the daemon runs take effect at the next tag.

#include "config.h"

#include "report.h"

#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char config_file[255] = "/etc/RC522.conf";

namespace {

// fgets limit: a line holds at most 253 characters besides its line end.
constexpr int line_read_limit = 254;
// Ids from 0 to 99 belong to the system; the daemon does not run as one.
constexpr unsigned long long lowest_daemon_uid = 100;

FILE *fdconfig;
char config_path[sizeof config_file];
char str[255];
// A replaced file that cannot be reopened is reported once, not at every tag.
bool reopen_reported;

// An editor that writes a new file and renames it over the old one leaves
// the open stream on the old file; follow the path to the new one.
void follow_replaced_file()
{
    struct stat named;
    struct stat opened;
    if (stat(config_path, &named) == -1 || fstat(fileno(fdconfig), &opened) == -1)
        return;   // no file at the path now: keep the one we have
    if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
        return;
    FILE *replacement = std::fopen(config_path, "re");
    if (replacement == nullptr) {
        if (!reopen_reported)
            report(REPORT_BY_MODE, LOG_ERR, "Can't reopen config file: %s\n", std::strerror(errno));
        reopen_reported = true;
        return;
    }
    // Closing a stream that was only read cannot lose data.
    (void)std::fclose(fdconfig);
    fdconfig = replacement;
    reopen_reported = false;
}

// Reads the next line into str.  A line longer than the buffer is skipped
// whole: a piece of it could turn a comment into a setting or run a command
// cut short.  False at the end of the file and on a read error.
bool read_line()
{
    for (;;) {
        // fgets writes the buffer's last byte only for a piece that fills it:
        // the mark tells a cut line from a shorter one, whatever NUL bytes the
        // line holds.
        str[line_read_limit - 1] = '\n';
        if (std::fgets(str, line_read_limit, fdconfig) == nullptr)
            return false;
        if (str[line_read_limit - 1] != '\0' || str[line_read_limit - 2] == '\n')
            return true;   // whole line, or the last line without a line end
        int next = std::getc(fdconfig);
        if (next == '\n' || next == EOF)
            return true;   // exactly 253 characters
        while (next != '\n' && next != EOF)
            next = std::getc(fdconfig);
        report(REPORT_BY_MODE, LOG_ERR, "Config line too long, ignored\n");
    }
}

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// A user or group id: a whole number that fits the id type, (uid_t)-1 aside.
bool parse_id(const char *text, unsigned long long *id)
{
    static_assert(sizeof(uid_t) == sizeof(gid_t));
    return parse_whole_number(text, id) && *id < NO_UID;
}

} // namespace

bool parse_whole_number(const char *text, unsigned long long *number)
{
    if (*text == '\0')
        return false;
    for (const char *c = text; *c != '\0'; ++c)
        if (!std::isdigit(static_cast<unsigned char>(*c)))
            return false;
    // Digits only: the one failure left is overflow, which saturates.
    *number = std::strtoull(text, nullptr, 10);
    return true;
}

int open_config_file(const char *path)
{
    if (fdconfig != nullptr)
        return 0;
    if (access(path, R_OK) == -1)
        return -1;
    // Close-on-exec: the commands of tag lines must not inherit a root-only file.
    fdconfig = std::fopen(path, "re");
    if (fdconfig == nullptr)
        return -1;
    std::snprintf(config_path, sizeof config_path, "%s", path);
    return 0;
}

int find_config_param(const char *key, char *destination, size_t copy_length, int log)
{
    follow_replaced_file();
    // Drop what the stream has buffered first: glibc's fseek keeps a buffer
    // that still holds the target offset, and edits made in place would
    // then go unseen.
    if (std::fflush(fdconfig) != 0 || std::fseek(fdconfig, 0, SEEK_SET) != 0)
        return -1;
    while (read_line()) {
        char *found = std::strstr(str, key);
        if (found == nullptr)
            continue;
        // Everything from the first '#' on is a comment.  No key holds a '#',
        // so the key counts only when its first occurrence comes before it;
        // looking for the '#' only then keeps the scan of long files cheap.
        char *comment = std::strchr(str, '#');
        if (comment != nullptr) {
            *comment = '\0';
            if (comment < found)
                continue;
        }
        if (log != 0)
            report(REPORT_TO_SYSLOG, LOG_INFO, "Found param. %s", str);
        char *value = found + std::strlen(key);
        while (is_space(*value))
            ++value;
        size_t length = std::strlen(value);
        while (length > 0 && is_space(value[length - 1]))
            value[--length] = '\0';
        std::strncpy(destination, value, copy_length);
        return 1;
    }
    return 0;
}

int read_conf_uid(uid_t *uid, gid_t *gid)
{
    char text[sizeof str];
    unsigned long long id;

    *uid = NO_UID;
    *gid = NO_GID;
    if (find_config_param("UID=", text, sizeof text, 0) > 0) {
        if (!parse_id(text, &id) || id < lowest_daemon_uid) {
            report(REPORT_TO_SYSLOG, LOG_ERR, "Invalid UID: %s\n", text);
            return -1;
        }
        *uid = static_cast<uid_t>(id);
    } else if (getuid() < lowest_daemon_uid) {
        report(REPORT_TO_SYSLOG, LOG_ERR, "UID must be set!\n");
        return -1;
    }

    if (find_config_param("GID=", text, sizeof text, 0) == 1) {
        if (!parse_id(text, &id)) {
            report(REPORT_BY_MODE, LOG_ERR, "Invalid GID: %s\n", text);
            return -1;
        }
        *gid = static_cast<gid_t>(id);
    }

    // Root leaves its own group too: without GID= the user's primary group.
    // Not root, the daemon cannot change groups and looks nobody up.
    if (geteuid() == 0 && *uid != NO_UID && *gid == NO_GID) {
        const struct passwd *user = getpwuid(*uid);
        if (user == nullptr) {
            report(REPORT_BY_MODE, LOG_ERR, "GID must be set!\n");
            return -1;
        }
        *gid = user->pw_gid;
    }
    return 0;
}

void close_config_file()
{
    if (fdconfig == nullptr)
        return;
    (void)std::fclose(fdconfig);
    fdconfig = nullptr;
}
