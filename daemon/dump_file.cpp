#include "dump_file.h"

#include "dump_file_testing.h"
#include "report.h"
#include "tag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr mode_t DUMP_MODE = 0644;
// A dump being written under a name of its own; the dot keeps it out of
// plain listings.
constexpr char DUMP_TEMPORARY_PREFIX[] = ".tagwatch-";

DumpMethod dump_method = DumpMethod::unnamed_file;

// One dump being written: where it goes and what goes into it.
struct Dump {
    const char *dir;
    const char *serial_hex;
    DumpContent content;
    // The dump directory, the serial number and ".txt".
    char path[DUMP_DIR_MAX + sizeof Tag::serial_hex + sizeof ".txt"];
};

// A new file for a dump, at a name where nothing stands yet.
int create_dump_file(const char *path)
{
    // O_EXCL: never replaces what stands there; never through a symbolic link.
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, DUMP_MODE);
}

// The content, written to fd and onto the disk.
bool write_content(const Dump &dump, int fd)
{
    return dump.content(fd) && fsync(fd) == 0;
}

// A dump that could not be written whole leaves no file, so that the next
// sighting tries again.
void report_failed_dump(const Dump &dump)
{
    report(ReportKind::journal_failure, "Can't write tag dump file %s: %s\n", dump.path, std::strerror(errno));
}

// A dump file that cannot be created, and why.
void report_uncreated_dump(const Dump &dump)
{
    const int reason = errno;
    report(ReportKind::journal_failure, "Cant open file for write: %s", dump.path);
    report(ReportKind::journal_failure, "Tag dump file %s: %s\n", dump.path, std::strerror(reason));
}

// Writes the dump into an unnamed file in the dump directory, which gets its
// name only once it is whole.  0 when done with; the reason when the
// filesystem has no unnamed files, or when no /proc is mounted to link one
// through.
int dump_unnamed(const Dump &dump)
{
    int fd = open(dump.dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, DUMP_MODE);
    if (fd == -1) {
        // EISDIR: a kernel without O_TMPFILE.
        if (errno == EOPNOTSUPP || errno == EISDIR)
            return errno;
        report_uncreated_dump(dump);
        return 0;
    }
    // Linked through /proc: the AT_EMPTY_PATH form needs a capability that
    // the daemon gave up with root.  linkat never replaces or follows what
    // stands at the name; EEXIST is a dump written meanwhile.  Looked at
    // before the tag is read, so that without /proc (a mount namespace of
    // its own) the dump is written under a temporary name instead.
    char fd_path[32];
    std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", fd);
    struct stat link;
    if (lstat(fd_path, &link) == -1) {
        const int reason = errno;
        (void)close(fd);
        return reason;
    }
    if (!write_content(dump, fd) ||
        (linkat(AT_FDCWD, fd_path, AT_FDCWD, dump.path, AT_SYMLINK_FOLLOW) == -1 && errno != EEXIST))
        report_failed_dump(dump);
    (void)close(fd);
    return 0;
}

// Writes the dump under a temporary name, renamed without replacing once it
// is whole.  0 when done with; the reason when the filesystem cannot rename
// without replacing.
int dump_renamed(const Dump &dump)
{
    char temporary[sizeof dump.path + sizeof DUMP_TEMPORARY_PREFIX];
    std::snprintf(temporary, sizeof temporary, "%.*s%s%s.txt", static_cast<int>(DUMP_DIR_MAX), dump.dir,
                  DUMP_TEMPORARY_PREFIX, dump.serial_hex);
    int fd = create_dump_file(temporary);
    if (fd == -1 && errno == EEXIST) {
        // Left behind by a daemon that was killed while writing.
        (void)unlink(temporary);
        fd = create_dump_file(temporary);
    }
    if (fd == -1) {
        report_uncreated_dump(dump);
        return 0;
    }
    int refused = 0;
    if (!write_content(dump, fd)) {
        report_failed_dump(dump);
    } else if (renameat2(AT_FDCWD, temporary, AT_FDCWD, dump.path, RENAME_NOREPLACE) == 0) {
        (void)close(fd);
        return 0;
    } else if (errno == EINVAL || errno == ENOSYS) {
        refused = errno;
    } else if (errno != EEXIST) {
        report_failed_dump(dump);
    }
    (void)unlink(temporary);
    (void)close(fd);
    return refused;
}

// Writes the dump at its name as it is produced; a failed write removes the
// file again.
void dump_in_place(const Dump &dump)
{
    int fd = create_dump_file(dump.path);
    if (fd == -1) {
        if (errno != EEXIST)
            report_uncreated_dump(dump);
        return;
    }
    if (!write_content(dump, fd)) {
        report_failed_dump(dump);
        (void)unlink(dump.path);
    }
    (void)close(fd);
}

} // namespace

void set_dump_method(DumpMethod method)
{
    dump_method = method;
}

bool write_whole(int fd, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written == -1 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// As well as the dump directory's filesystem allows; what it refuses is not
// tried again.
void write_dump_file(const char *dump_dir, const char *serial_hex, DumpContent content)
{
    Dump dump{dump_dir, serial_hex, content, ""};
    std::snprintf(dump.path, sizeof dump.path, "%.*s%.*s.txt", static_cast<int>(DUMP_DIR_MAX), dump_dir,
                  static_cast<int>(sizeof Tag::serial_hex - 1), serial_hex);
    // Whatever stands at the name stays, a symbolic link too: no tag is read for it.
    struct stat existing;
    if (lstat(dump.path, &existing) == 0)
        return;
    if (dump_method == DumpMethod::unnamed_file && dump_unnamed(dump) != 0)
        dump_method = DumpMethod::temporary_name;
    if (dump_method == DumpMethod::temporary_name) {
        int refused = dump_renamed(dump);
        if (refused == 0)
            return;
        report(ReportKind::failure, "Tag dump files in %s written in place: %s\n", dump_dir, std::strerror(refused));
        dump_method = DumpMethod::in_place;
    }
    if (dump_method == DumpMethod::in_place)
        dump_in_place(dump);
}
