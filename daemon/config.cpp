// The configuration file /etc/RC522.conf: opened once at start-up, by root,
// and kept open.  Every lookup reads the file again from its first byte, so
// that tag lines edited while the daemon runs take effect at the next tag,
// and looks first at what the path names: a file an editor put in its place
// is opened, and while no readable file stands there no key is found, so
// that a tag whose line was taken away is not let in.  A daemon started by
// root reads only a file of root's that no one else may write.
//
// A lookup takes its line from one version of the file, and only from one
// that has been quiet for a second of real time: a filesystem stamps a file
// when a write starts, at its clock's tick, so that the stamps alone cannot
// tell a file that is being written from one that is not; but a write that
// goes on past a tick changes them.  A lookup that meets a file written
// within the last second waits for it, and one that was written while it
// read waits and reads it again.  The lines of each version that the daemon
// will never use (too long, or plainly a typo) are told once.

#include "config.h"
#include "config_testing.h"

#include "board.h"
#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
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
// A file is quiet once its stamps have stayed the same for this long, or
// its change time lies this far behind the wall clock.
constexpr uint64_t QUIET_NS = 1'000'000'000;
// A lookup waits at most this long for the file to be quiet.
constexpr uint64_t SETTLE_LIMIT_NS = 5'000'000'000;
constexpr uint32_t NS_PER_US = 1000;
constexpr const char *STILL_WRITTEN = "still being written";
// A line reported as a typo is shown with at most this many bytes of its text.
constexpr int typo_text_bytes = 64;

int fdconfig = -1;
char config_path[sizeof config_file];
// Why the file could not be opened at start-up.
char open_failure[128];
// The open file's identity, size and times when last looked at, and when
// (real monotonic time) these were first seen.
struct stat opened;
uint64_t seen_at;
// The lines never used of the version in opened have been told.
bool version_told;
// Started by root: only root's files are read.
bool root_files_only;
// A lookup could not read the file since it was opened.
bool read_failed;
// Tests only: what a lookup sees of the stamps.
void (*stamp_filter)(struct stat &st);
// Why the file could not be read, as last told; empty once it could.  A file
// that cannot be read is told once, and again when the reason changes.
char told_reason[128];
// The line that holds the key, terminated, with its line feed but without a
// carriage return before it.
char str[longest_line + 2];
// A lookup reads the file in pieces: one read for a file of any ordinary
// size, and no more memory than this for a very large one.
char piece[CONFIG_READ_SIZE];
size_t read_size = sizeof piece;
// Tests only: runs after each piece of a lookup.
void (*piece_hook)();

void report_unused_lines();

void keep_reason(char (&kept)[128], const char *reason)
{
    std::snprintf(kept, sizeof kept, "%s", reason);
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same file with the same content as far as its size and modification
// time tell: the lines never used are told again for any other.
bool same_version(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim);
}

// And nothing else was done to it: no write, however short, in between.
bool same_stamps(const struct stat &a, const struct stat &b)
{
    return same_version(a, b) && same_time(a.st_ctim, b.st_ctim);
}

void filter_stamps(struct stat &st)
{
    if (stamp_filter != nullptr)
        stamp_filter(st);
}

// What the path names, as the lookup sees it; -1 with errno when nothing.
int look_at_path(struct stat *st)
{
    if (stat(config_path, st) == -1)
        return -1;
    filter_stamps(*st);
    return 0;
}

// Makes st the file's stamps as last seen.
void take_stamps(const struct stat &st)
{
    if (!same_stamps(st, opened))
        seen_at = board().real_monotonic_ns();
    if (!same_version(st, opened))
        version_told = false;
    opened = st;
}

// open_regular, keeping the file only when it may be trusted: its stamps as
// the lookup sees them in *st.
int open_trusted(const char *path, struct stat *st, const char **reason)
{
    const int fd = open_regular(path, st, reason);
    if (fd == -1)
        return -1;
    filter_stamps(*st);
    *reason = untrusted_file(*st);
    if (*reason == nullptr)
        return fd;
    (void)close(fd);
    return -1;
}

// What the path names now: the open file, or a file that replaced it, opened
// here as the daemon's user.  nullptr, or why neither can be read.
const char *follow_config_path()
{
    struct stat named;
    if (look_at_path(&named) == -1)
        return std::strerror(errno);
    if (!S_ISREG(named.st_mode))
        return "not a regular file";
    if (const char *distrust = untrusted_file(named))
        return distrust;
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        const char *reason;
        const int fd = open_trusted(config_path, &named, &reason);
        if (fd == -1)
            return reason;
        // Closing a descriptor that was only read cannot lose data.
        (void)close(fdconfig);
        fdconfig = fd;
    }
    take_stamps(named);
    return nullptr;
}

// The file as opened has been quiet for a second: since it was first seen
// so, or since its change time, unless that lies ahead of the wall clock.
bool quiet()
{
    const int64_t changed = static_cast<int64_t>(opened.st_ctim.tv_sec) * 1'000'000'000 + opened.st_ctim.tv_nsec;
    return board().real_monotonic_ns() - seen_at >= QUIET_NS ||
           changed < board().wall_clock_ns() - static_cast<int64_t>(QUIET_NS);
}

// Follows the path until what it names is quiet: nullptr then, or why the
// file cannot be read, STILL_WRITTEN when it is not quiet by the deadline
// (or a stop ends the wait).
const char *settled(uint64_t deadline)
{
    for (;;) {
        if (const char *reason = follow_config_path())
            return reason;
        if (quiet())
            return nullptr;
        const uint64_t now = board().real_monotonic_ns();
        if (now >= deadline || sleeps_interrupted())
            return STILL_WRITTEN;
        const uint64_t wait = std::min(seen_at + QUIET_NS, deadline) - now;
        board().real_sleep_us(static_cast<uint32_t>(std::max<uint64_t>(wait / NS_PER_US, 1)));
    }
}

// The path names the file that was looked at before the lookup read it, with
// the same size and times: nothing was written to it meanwhile.
bool unchanged_since(const struct stat &before)
{
    struct stat now;
    return look_at_path(&now) == 0 && same_stamps(now, before);
}

// A lookup that could not read the file: the reason is told once, and again
// when it changes.
int unreadable(const char *reason)
{
    read_failed = true;
    if (std::strcmp(reason, told_reason) != 0) {
        report(ReportKind::journal_failure, "Can't read config file: %s\n", reason);
        keep_reason(told_reason, reason);
    }
    return reason == STILL_WRITTEN ? CONFIG_STILL_WRITTEN : -1;
}

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The length of a line's text that ends at stop, its line feed or the end of
// the file: a carriage return before it belongs to a Windows line end, not
// to the line.
size_t text_length(const char *line, const char *stop)
{
    size_t length = static_cast<size_t>(stop - line);
    return length > 0 && line[length - 1] == '\r' ? length - 1 : length;
}

bool is_tag_key_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_capital_hex_digit(char c)
{
    return c >= 'A' && c <= 'F';
}

bool is_tag_key_length(size_t digits)
{
    return digits == 8 || digits == 14 || digits == 20;
}

// A tag key starts at text: '[', 8, 14 or 20 lower-case hex digits, ']'.
bool tag_key_at(const char *text)
{
    if (*text != '[')
        return false;
    size_t digits = 0;
    while (is_tag_key_digit(text[1 + digits]))
        ++digits;
    return text[1 + digits] == ']' && is_tag_key_length(digits);
}

// What was meant as a tag key starts at text, written with capitals: '[', 8,
// 14 or 20 hex digits among which a capital, ']'.
bool capital_tag_key_at(const char *text)
{
    if (*text != '[')
        return false;
    size_t digits = 0;
    bool capital = false;
    for (; is_tag_key_digit(text[1 + digits]) || is_capital_hex_digit(text[1 + digits]); ++digits)
        capital = capital || is_capital_hex_digit(text[1 + digits]);
    return capital && text[1 + digits] == ']' && is_tag_key_length(digits);
}

bool setting_key_at(const char *text)
{
    if (*text < 'A' || *text > 'Z')   // every setting key starts with a capital
        return false;
    for (const char *key : setting_keys)
        if (*text == *key && std::strncmp(text, key, std::strlen(key)) == 0)
            return true;
    return false;
}

// Where the first key in the text from begin (a C string) starts, if it starts
// before end: in a line that key counts, and every later one is part of its
// value (a command that names another tag, a command setting that names UID=).
const char *first_key(const char *begin, const char *end)
{
    for (const char *c = begin; c < end; ++c)
        if (*c == '[' ? tag_key_at(c) : setting_key_at(c))
            return c;
    return nullptr;
}

// A line where no key counts but which starts as a setting does: a word of
// capitals, digits and underscores, then '=' (blanks allowed before it), or
// a setting key written in lower case.
bool looks_like_a_setting(const char *text)
{
    text += std::strspn(text, " \t");
    size_t word = std::strspn(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_");
    if (word > 0 && text[word + std::strspn(text + word, " \t")] == '=')
        return true;
    for (const char *key : setting_keys) {
        size_t i = 0;
        while (key[i] != '\0' && text[i] == static_cast<char>(std::tolower(static_cast<unsigned char>(key[i]))))
            ++i;
        if (key[i] == '\0')
            return true;
    }
    return false;
}

// Tells a line that was plainly meant as a setting or a tag line but that
// the daemon will never use as one.  text: the line without its line end.
void check_for_typo(const char *text, int number)
{
    // Everything from the first '#' on is a comment; no key holds a '#', so
    // none runs into it.
    const char *comment = std::strchr(text, '#');
    const char *end = comment != nullptr ? comment : text + std::strlen(text);
    const char *key = first_key(text, end);
    if (key == nullptr && looks_like_a_setting(text)) {
        report(ReportKind::failure, "Config line %d: no such setting: %.*s\n", number, typo_text_bytes, text);
        return;
    }
    for (const char *c = text; c < (key != nullptr ? key : end); ++c) {
        if (capital_tag_key_at(c)) {
            report(ReportKind::failure, "Config line %d: tag keys are lower-case: %.*s\n", number,
                   typo_text_bytes, text);
            return;
        }
    }
}

// Up to a piece from offset on; 0 at the end of the file, -1 with errno set
// when it cannot be read.
ssize_t read_piece(off_t offset)
{
    ssize_t got;
    do
        got = pread(fdconfig, piece, read_size, offset);
    while (got == -1 && errno == EINTR);
    return got;
}

// A piece that is not the file's last ends in a part of a line from
// [begin, end): the start of a line too long, or one that the next piece
// reads whole.  253 characters and a carriage return may still be followed
// by their line feed.
bool too_long_so_far(const char *begin, const char *end)
{
    const size_t length = static_cast<size_t>(end - begin);
    return length > longest_line + 1 || (length == longest_line + 1 && end[-1] != '\r');
}

// Reads the file piece by piece and hands over the whole lines of each:
// lines(begin, end) with [begin, end) in the piece, end just after a line
// feed, or the end of the file in its last piece.  Stops and gives true when
// lines() does; false at the end of the file, and when a piece cannot be
// read (*failure then says why).  A line too long that runs past the end of
// a piece is skipped, and too_long() called for it.
//
// Every piece after the first is read from the byte before the text it
// carries on with, which is the line feed that ended the last line when the
// file is as it was.  When it is not (a line too long runs on, or the file
// was written meanwhile), the text starts after the first line feed that
// the piece holds: a line is only ever taken from a line start among the
// bytes of one read, so that no end of one line becomes a line of its own.
template <typename Lines, typename TooLong>
bool read_lines(Lines &&lines, TooLong &&too_long, const char **failure)
{
    off_t text = 0;   // where the next piece's text starts in the file
    for (;;) {
        const off_t from = text == 0 ? 0 : text - 1;
        const ssize_t read = read_piece(from);
        if (read == -1) {
            *failure = std::strerror(errno);
            return false;
        }
        const size_t got = static_cast<size_t>(read);
        const char *const end = piece + got;
        const char *begin = piece;
        if (from != text) {
            const char *line_feed = static_cast<const char *>(std::memchr(piece, '\n', got));
            begin = line_feed != nullptr ? line_feed + 1 : end;
        }
        const bool last = got < read_size;
        // Whole lines only: a line that runs past the piece starts the next one.
        const char *whole_end = end;
        if (!last) {
            const char *line_end = static_cast<const char *>(memrchr(begin, '\n', static_cast<size_t>(end - begin)));
            whole_end = line_end != nullptr ? line_end + 1 : begin;
        }
        if (lines(static_cast<const char *>(begin), whole_end))
            return true;
        if (last)
            return false;
        if (too_long_so_far(whole_end, end)) {
            too_long();
            text = from + static_cast<off_t>(got);
        } else {
            text = from + (whole_end - piece);
        }
    }
}

// Tells each line of the file that the daemon will never use although it
// was meant to be used: too long, or a typo.  The lookups read only as far
// as their key; this reads the whole file, once for each version of it.  A
// file that cannot be read is told by the lookup that reads it next.
void report_unused_lines()
{
    version_told = true;
    const char *failure = nullptr;
    unsigned long number = 0;
    const auto too_long = [&number] {
        report(ReportKind::failure, "Config line %lu too long, ignored\n", number);
    };
    read_lines(
        [&](const char *begin, const char *end) {
            while (begin < end) {
                const char *line_end =
                    static_cast<const char *>(std::memchr(begin, '\n', static_cast<size_t>(end - begin)));
                const char *stop = line_end != nullptr ? line_end : end;
                const size_t length = text_length(begin, stop);
                ++number;
                if (length > longest_line) {
                    too_long();
                } else {
                    char text[longest_line + 1];
                    std::memcpy(text, begin, length);
                    text[length] = '\0';
                    check_for_typo(text, static_cast<int>(number));
                }
                begin = stop + 1;
            }
            return false;
        },
        [&] {
            ++number;
            too_long();
        },
        &failure);
}

// The value of a line that holds the key: where it starts in str, and how
// long it is without the white space around it.
struct Value {
    const char *text;
    size_t length;
};

// The line [line, line + length), its line end included, holds the key: the
// key counts when it stands in the line's text (up to a NUL byte, as a C
// string reads it) before the comment and no other key starts before it.
// The line is then left in str, without its comment, and its value is given.
bool take_line(const char *line, size_t length, const char *key, Value *value)
{
    const bool line_feed = length > 0 && line[length - 1] == '\n';
    size_t text = text_length(line, line + length - (line_feed ? 1 : 0));
    std::memcpy(str, line, text);
    if (line_feed)
        str[text++] = '\n';
    str[text] = '\0';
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
    if (first_key(str, found) != nullptr)
        return false;
    const char *start = found + std::strlen(key);
    while (is_space(*start))
        ++start;
    size_t value_length = std::strlen(start);
    while (value_length > 0 && is_space(start[value_length - 1]))
        --value_length;
    *value = Value{start, value_length};
    return true;
}

// Sixteen bytes at a time, on whatever vector unit the processor has.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// The first occurrence of the key in [begin, end), or nullptr.  Sixteen
// places are tried at once for the key's last two characters, and the rest is
// compared only where both match.  Of a tag key these are its last hex digit
// and the closing bracket: keys of one length have their brackets in the
// same places, and UIDs of one maker share their first bytes, so that the
// first character, or the brackets, would match in every tag line.
const char *find_key(const char *begin, const char *end, const char *key, size_t key_length)
{
    if (key_length < 2 || static_cast<size_t>(end - begin) < key_length)
        return static_cast<const char *>(memmem(begin, static_cast<size_t>(end - begin), key, key_length));
    const size_t rest = key_length - 2;   // the characters before the two tried
    const char *const last_start = end - key_length;
    Bytes16 next_to_lasts, lasts;
    for (size_t i = 0; i < sizeof lasts; ++i) {
        next_to_lasts[i] = static_cast<unsigned char>(key[rest]);
        lasts[i] = static_cast<unsigned char>(key[rest + 1]);
    }
    const char *at = begin;
    for (; last_start - at >= static_cast<ptrdiff_t>(sizeof lasts); at += sizeof lasts) {
        Bytes16 next_to_last_bytes, last_bytes;
        std::memcpy(&next_to_last_bytes, at + rest, sizeof next_to_last_bytes);
        std::memcpy(&last_bytes, at + rest + 1, sizeof last_bytes);
        const auto both = (next_to_last_bytes == next_to_lasts) & (last_bytes == lasts);
        uint64_t halves[2];
        std::memcpy(halves, &both, sizeof halves);
        if ((halves[0] | halves[1]) == 0)
            continue;
        for (size_t i = 0; i < sizeof lasts; ++i)
            if (both[i] != 0 && std::memcmp(at + i, key, rest) == 0)
                return at + i;
    }
    for (; at <= last_start; ++at)
        if (at[rest] == key[rest] && at[rest + 1] == key[rest + 1] && std::memcmp(at, key, rest) == 0)
            return at;
    return nullptr;
}

// Searches the lines in [begin, end); only lines where the key occurs are
// looked at closely, and a line too long is never used.
bool search_lines(const char *key, size_t key_length, const char *begin, const char *end, Value *value)
{
    while (begin < end) {
        const char *found = find_key(begin, end, key, key_length);
        if (found == nullptr)
            return false;
        const char *before = static_cast<const char *>(memrchr(begin, '\n', static_cast<size_t>(found - begin)));
        const char *line = before != nullptr ? before + 1 : begin;
        const char *line_end = static_cast<const char *>(std::memchr(found, '\n', static_cast<size_t>(end - found)));
        const char *next = line_end != nullptr ? line_end + 1 : end;
        if (text_length(line, line_end != nullptr ? line_end : end) <= longest_line &&
            take_line(line, static_cast<size_t>(next - line), key, value))
            return true;
        begin = next;
    }
    return false;
}

// One reading of the file: whether a line where the key counts was found,
// left in str with its value; false, with *failure set, when it cannot be
// read.
bool search_file(const char *key, Value *value, const char **failure)
{
    const size_t key_length = std::strlen(key);
    return read_lines(
        [&](const char *begin, const char *end) {
            const bool found = search_lines(key, key_length, begin, end, value);
            if (piece_hook != nullptr)
                piece_hook();
            return found;
        },
        [] {}, failure);
}

} // namespace

// Opened without blocking and checked after the open, so that nothing can be
// swapped in between.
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
    // A piece holds the line feed before its text, a whole line of the
    // longest kind with its Windows line end, and the first byte of the
    // next: every piece moves the lookup on.
    read_size = std::clamp(size, longest_line + 4, sizeof piece);
}

void set_config_piece_hook(void (*hook)())
{
    piece_hook = hook;
}

void set_config_stamp_filter(void (*filter)(struct stat &st))
{
    stamp_filter = filter;
}

void age_config_stamps(struct stat &st)
{
    constexpr time_t hour_s = 3600;
    st.st_ctim.tv_sec -= hour_s;
}

const char *untrusted_file(const struct stat &st)
{
    if (!root_files_only)
        return nullptr;
    if (st.st_uid != 0)
        return "not owned by root";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "writable by others";
    return nullptr;
}

int config_path_from_environment()
{
    const char *path = std::getenv("TAGWATCH_CONFIG");
    if (path == nullptr)
        return 0;
    if (path[0] != '/' || std::strlen(path) >= sizeof config_file) {
        report(ReportKind::failure, "Invalid TAGWATCH_CONFIG: %s\n", path);
        return 1;
    }
    std::strcpy(config_file, path);
    return 0;
}

int open_config_file(const char *path)
{
    if (fdconfig != -1)
        return 0;
    const char *reason = nullptr;
    root_files_only = geteuid() == 0;
    if (access(path, R_OK) == -1)
        reason = std::strerror(errno);
    else
        fdconfig = open_trusted(path, &opened, &reason);
    if (fdconfig == -1) {
        keep_reason(open_failure, reason);
        return -1;
    }
    std::snprintf(config_path, sizeof config_path, "%s", path);
    told_reason[0] = '\0';
    seen_at = board().real_monotonic_ns();
    read_failed = false;
    // A file written just now is read once it is quiet, by the first lookup.
    if (quiet())
        report_unused_lines();
    else
        version_told = false;
    return 0;
}

const char *opened_config_path()
{
    return config_path;
}

const char *config_open_failure()
{
    return open_failure;
}

int find_config_param(const char *key, char *destination, size_t copy_length, int log)
{
    if (fdconfig == -1)
        return -1;
    const uint64_t deadline = board().real_monotonic_ns() + SETTLE_LIMIT_NS;
    for (;;) {
        const char *reason = settled(deadline);
        if (reason != nullptr)
            return unreadable(reason);
        const struct stat before = opened;
        if (!version_told)
            report_unused_lines();
        Value value;
        const bool found = search_file(key, &value, &reason);
        if (reason != nullptr)
            return unreadable(reason);
        // A file written while it was read may have given a line that never
        // stood in it whole, or a last line still unfinished: it is read
        // again once it is quiet.
        if (!unchanged_since(before)) {
            if (board().real_monotonic_ns() >= deadline)
                return unreadable(STILL_WRITTEN);
            continue;
        }
        told_reason[0] = '\0';
        if (!found)
            return 0;
        if (log != 0)
            report(ReportKind::journal_notice, "Found param. %s", str);
        const size_t copied = std::min(value.length, copy_length);
        std::memcpy(destination, value.text, copied);
        std::memset(destination + copied, 0, copy_length - copied);
        return 1;
    }
}

bool config_read_failed()
{
    return read_failed;
}

void close_config_file()
{
    if (fdconfig == -1)
        return;
    (void)close(fdconfig);
    fdconfig = -1;
}
