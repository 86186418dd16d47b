// The configuration file /etc/RC522.conf: opened once at start-up, by root,
// and kept open.  Every lookup reads the file again from its first byte, so
// that tag lines edited while the daemon runs take effect at the next tag,
// and looks first at what the path names: a file an editor put in its place
// is opened, and while no readable file stands there no key is found, so
// that a tag whose line was taken away is not let in.

#include "config.h"

#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char config_file[255] = "/etc/RC522.conf";

namespace {

// A line holds at most this many characters besides its line end.
constexpr size_t longest_line = 253;
// Ids from 0 to 99 belong to the system; the daemon does not run as one.
constexpr unsigned long long lowest_daemon_uid = 100;

int fdconfig = -1;
char config_path[sizeof config_file];
// The open file's identity, size and modification time when last looked at.
struct stat opened;
// A file that cannot be read is reported once, and again only after it could.
bool read_failure_reported;
// The line that holds the key, terminated, with its line end.
char str[longest_line + 2];
// A lookup reads the file in pieces: one read for a file of any ordinary
// size, and no more memory than this for a very large one.
char piece[CONFIG_READ_SIZE];
size_t read_size = sizeof piece;

// Each line that is too long is reported once for a version of the file:
// those that start before this offset have been.
off_t long_lines_reported_to;
// Line ends counted from the start of the file, for the numbers of long lines.
off_t lines_counted_to;
unsigned long lines_counted;

// A new file, or the same one changed: its long lines are told again.
void forget_long_lines()
{
    long_lines_reported_to = 0;
    lines_counted_to = 0;
    lines_counted = 0;
}

// Opens path for reading and keeps it only when it is a regular file: a FIFO
// would block start-up, a device such as /dev/zero never ends, a directory
// reads as nothing.  Opened without blocking and checked after the open, so
// that nothing can be swapped in between.  The descriptor (close-on-exec: the
// commands of tag lines must not inherit a root-only file), or -1 and why.
int open_regular(const char *path, struct stat *st, const char **reason)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) {
        *reason = std::strerror(errno);
        return -1;
    }
    if (fstat(fd, st) == -1)
        *reason = std::strerror(errno);
    else if (!S_ISREG(st->st_mode))
        *reason = "not a regular file";
    else
        return fd;
    (void)close(fd);
    return -1;
}

// What the path names now: the open file, or a file that replaced it, opened
// here as the daemon's user.  False when neither can be read.
bool follow_config_path()
{
    struct stat named;
    const char *reason;
    if (stat(config_path, &named) == -1) {
        reason = std::strerror(errno);
    } else if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
        if (named.st_size != opened.st_size || named.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
            named.st_mtim.tv_nsec != opened.st_mtim.tv_nsec)
            forget_long_lines();
        opened = named;
        read_failure_reported = false;
        return true;
    } else if (!S_ISREG(named.st_mode)) {
        reason = "not a regular file";
    } else {
        struct stat st;
        int fd = open_regular(config_path, &st, &reason);
        if (fd != -1) {
            // Closing a descriptor that was only read cannot lose data.
            (void)close(fdconfig);
            fdconfig = fd;
            opened = st;
            forget_long_lines();
            read_failure_reported = false;
            return true;
        }
    }
    if (!read_failure_reported)
        report(REPORT_TO_SYSLOG, LOG_ERR, "Can't read config file: %s\n", reason);
    read_failure_reported = true;
    return false;
}

// Number of the line that starts at offset, the first line 1.  Counting goes
// on from where it last stopped, so a version of the file is counted through
// once at most, and only when it has a line that is too long.
unsigned long line_number(off_t offset)
{
    char part[4096];
    while (lines_counted_to < offset) {
        size_t want = std::min(sizeof part, static_cast<size_t>(offset - lines_counted_to));
        ssize_t got = pread(fdconfig, part, want, lines_counted_to);
        if (got == -1 && errno == EINTR)
            continue;
        if (got <= 0)
            break;   // the file has shrunk meanwhile
        lines_counted += static_cast<unsigned long>(std::count(part, part + got, '\n'));
        lines_counted_to += got;
    }
    return lines_counted + 1;
}

// The line at offset has more than longest_line characters: it is ignored
// whole, since a piece of it could turn a comment into a setting or run a
// command cut short.
void long_line(off_t offset)
{
    if (offset < long_lines_reported_to)
        return;
    long_lines_reported_to = offset + 1;
    report(REPORT_BY_MODE, LOG_ERR, "Config line %lu too long, ignored\n", line_number(offset));
}

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool is_tag_key_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A tag key starts at text: '[', 8, 14 or 20 lower-case hex digits, ']'.
bool tag_key_at(const char *text)
{
    if (*text != '[')
        return false;
    size_t digits = 0;
    while (is_tag_key_digit(text[1 + digits]))
        ++digits;
    return text[1 + digits] == ']' && (digits == 8 || digits == 14 || digits == 20);
}

// A key other than the one found starts before it: the line is that key's,
// and the one found is part of its value (a command that names another tag,
// a command setting that names UID=).
bool other_key_before(const char *line, const char *found)
{
    for (const char *c = line; c < found; ++c) {
        if (tag_key_at(c))
            return true;
        for (const char *key : setting_keys)
            if (*c == *key && std::strncmp(c, key, std::strlen(key)) == 0)
                return true;
    }
    return false;
}

// The line [line, line + length), its line end included, holds the key: the
// key counts when it stands in the line's text (up to a NUL byte, as a C
// string reads it) before the comment and no other key starts before it.
// The value is then copied.
bool take_line(const char *line, size_t length, const char *key, char *destination, size_t copy_length,
               int log)
{
    std::memcpy(str, line, length);
    str[length] = '\0';
    char *found = std::strstr(str, key);
    if (found == nullptr)
        return false;
    // Everything from the first '#' on is a comment.
    char *comment = std::strchr(str, '#');
    if (comment != nullptr) {
        *comment = '\0';
        if (comment < found)
            return false;
    }
    if (other_key_before(str, found))
        return false;
    if (log != 0)
        report(REPORT_TO_SYSLOG, LOG_INFO, "Found param. %s", str);
    char *value = found + std::strlen(key);
    while (is_space(*value))
        ++value;
    size_t value_length = std::strlen(value);
    while (value_length > 0 && is_space(value[value_length - 1]))
        value[--value_length] = '\0';
    std::strncpy(destination, value, copy_length);
    return true;
}

// Lines in [begin, end) of the piece that do not hold the key: only their
// lengths matter.  Looking back from 254 bytes on finds the last line end
// that keeps a line within the limit, so the scan moves on by several lines
// at a time.
void check_line_lengths(const char *begin, const char *end, off_t offset)
{
    while (static_cast<size_t>(end - begin) > longest_line) {
        const char *line_end = static_cast<const char *>(memrchr(begin, '\n', longest_line + 1));
        if (line_end == nullptr) {
            long_line(offset + (begin - piece));
            line_end = static_cast<const char *>(std::memchr(begin, '\n', static_cast<size_t>(end - begin)));
            if (line_end == nullptr)
                return;
        }
        begin = line_end + 1;
    }
}

// Sixteen bytes at a time, on whatever vector unit the processor has.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// The first occurrence of the key in [begin, end), or nullptr.  Sixteen
// places are tried at once for the key's first and last character, and the
// rest is compared only where both match: well over twice as fast as memmem
// in a file of similar tag keys, where a prefix or a pair of characters
// matches in every line.
const char *find_key(const char *begin, const char *end, const char *key, size_t key_length)
{
    if (key_length < 2 || static_cast<size_t>(end - begin) < key_length)
        return static_cast<const char *>(memmem(begin, static_cast<size_t>(end - begin), key, key_length));
    const char first = key[0];
    const char last = key[key_length - 1];
    const char *const last_start = end - key_length;
    Bytes16 firsts, lasts;
    for (size_t i = 0; i < sizeof firsts; ++i) {
        firsts[i] = static_cast<unsigned char>(first);
        lasts[i] = static_cast<unsigned char>(last);
    }
    const char *at = begin;
    for (; last_start - at >= static_cast<ptrdiff_t>(sizeof firsts); at += sizeof firsts) {
        Bytes16 starts, ends;
        std::memcpy(&starts, at, sizeof starts);
        std::memcpy(&ends, at + key_length - 1, sizeof ends);
        const auto both = (starts == firsts) & (ends == lasts);
        uint64_t halves[2];
        std::memcpy(halves, &both, sizeof halves);
        if ((halves[0] | halves[1]) == 0)
            continue;
        for (size_t i = 0; i < sizeof firsts; ++i)
            if (both[i] != 0 && std::memcmp(at + i + 1, key + 1, key_length - 2) == 0)
                return at + i;
    }
    for (; at <= last_start; ++at)
        if (at[0] == first && at[key_length - 1] == last && std::memcmp(at + 1, key + 1, key_length - 2) == 0)
            return at;
    return nullptr;
}

struct Search {
    const char *key;
    size_t key_length;
    char *destination;
    size_t copy_length;
    int log;
};

// Searches the lines in [begin, end) of the piece, which starts at offset in
// the file; only lines where the key occurs are looked at closely.
bool search_lines(const Search &search, const char *begin, const char *end, off_t offset)
{
    while (begin < end) {
        const char *found = find_key(begin, end, search.key, search.key_length);
        const char *line = end;
        if (found != nullptr) {
            const char *before = static_cast<const char *>(memrchr(begin, '\n', static_cast<size_t>(found - begin)));
            line = before != nullptr ? before + 1 : begin;
        }
        check_line_lengths(begin, line, offset);
        if (found == nullptr)
            return false;
        const char *line_end = static_cast<const char *>(std::memchr(found, '\n', static_cast<size_t>(end - found)));
        const char *next = line_end != nullptr ? line_end + 1 : end;
        if (static_cast<size_t>((line_end != nullptr ? line_end : end) - line) > longest_line)
            long_line(offset + (line - piece));
        else if (take_line(line, static_cast<size_t>(next - line), search.key, search.destination,
                           search.copy_length, search.log))
            return true;
        begin = next;
    }
    return false;
}

// Up to a piece from offset on; 0 at the end of the file, and after a read
// error, which counts as the end.
size_t read_piece(off_t offset)
{
    ssize_t got;
    do
        got = pread(fdconfig, piece, read_size, offset);
    while (got == -1 && errno == EINTR);
    return got > 0 ? static_cast<size_t>(got) : 0;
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

void set_config_read_size(size_t size)
{
    // A piece holds a whole line of the longest kind with its line end and
    // the first byte of the next: every piece moves the lookup on.
    read_size = std::clamp(size, longest_line + 3, sizeof piece);
}

int config_path_from_environment()
{
    const char *path = std::getenv("TAGWATCH_CONFIG");
    if (path == nullptr)
        return 0;
    if (path[0] != '/' || std::strlen(path) >= sizeof config_file) {
        report(REPORT_BY_MODE, LOG_ERR, "Invalid TAGWATCH_CONFIG: %s\n", path);
        return 1;
    }
    std::strcpy(config_file, path);
    return 0;
}

int open_config_file(const char *path)
{
    if (fdconfig != -1)
        return 0;
    if (access(path, R_OK) == -1)
        return -1;
    const char *reason;
    fdconfig = open_regular(path, &opened, &reason);
    if (fdconfig == -1)
        return -1;
    std::snprintf(config_path, sizeof config_path, "%s", path);
    forget_long_lines();
    read_failure_reported = false;
    return 0;
}

int find_config_param(const char *key, char *destination, size_t copy_length, int log)
{
    if (fdconfig == -1 || !follow_config_path())
        return -1;
    const Search search{key, std::strlen(key), destination, copy_length, log};
    off_t offset = 0;           // of the piece in the file
    bool in_long_line = false;  // the piece starts inside a line found too long
    for (;;) {
        const size_t got = read_piece(offset);
        if (got == 0)
            return 0;
        const bool last = got < read_size;
        const char *begin = piece;
        const char *end = piece + got;
        if (in_long_line) {
            const char *line_end = static_cast<const char *>(std::memchr(begin, '\n', got));
            if (line_end == nullptr) {
                offset += static_cast<off_t>(got);
                continue;
            }
            begin = line_end + 1;
            in_long_line = false;
        }
        // Whole lines only: a line that runs past the piece starts the next one.
        const char *whole_end = end;
        if (!last) {
            const char *line_end = static_cast<const char *>(memrchr(begin, '\n', static_cast<size_t>(end - begin)));
            whole_end = line_end != nullptr ? line_end + 1 : begin;
        }
        if (search_lines(search, begin, whole_end, offset))
            return 1;
        if (last)
            return 0;
        if (static_cast<size_t>(end - whole_end) > longest_line) {
            long_line(offset + (whole_end - piece));
            in_long_line = true;
            offset += static_cast<off_t>(got);
        } else {
            offset += whole_end - piece;
        }
    }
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
    return 0;
}

void close_config_file()
{
    if (fdconfig == -1)
        return;
    (void)close(fdconfig);
    fdconfig = -1;
}
