// The new-tag branch: the report and the tag dump file.

#include "daemon_harness.h"
#include "dump_file.h"
#include "dump_file_testing.h"
#include "row_name.h"
#include "syslog_board.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::vector<uint8_t> UID7{0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
const std::string DUMP = "tags/04a1b2c3d4e5f6.txt";

sim::TagSpec ultralight()
{
    return sim::make_tag("t", UID7, sim::Memory::ultralight);
}

// The line of a dump for page, from the tag's memory.
std::string page_line(const sim::TagSpec &tag, int page)
{
    char line[64];
    int n = std::snprintf(line, sizeof line, "%02x: ", page);
    for (int i = 0; i < 16; ++i)
        n += std::snprintf(line + n, sizeof line - n, "%02x", tag.memory_bytes.at(4 * page + i));
    return std::string(line) + "\n";
}

// The whole dump of a tag that answers every read: pages 0 to 15, four a line.
std::string whole_dump(const sim::TagSpec &tag)
{
    return page_line(tag, 0) + page_line(tag, 4) + page_line(tag, 8) + page_line(tag, 12);
}

// The dump file is readable by all and writable by the daemon's user, as
// far as the umask lets it.
void expect_dump_mode(const TempDir &dir)
{
    struct stat st;
    ASSERT_EQ(stat(dir.file(DUMP).c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

// The tag seen once, or twice with a time away from the field between; the
// result holds the frames sent to tags (see Observer).
Outcome see(const TempDir &dir, const sim::TagSpec &tag, bool twice = false, std::vector<std::string> args = {},
            const std::string &dump_dir = "")
{
    DaemonRun run;
    run.config = base_config() + "NEW_TAG_PATH=" + (dump_dir.empty() ? dir.file("tags") : dump_dir) + "\n";
    run.args = std::move(args);
    run.observe = true;
    run.scenario = twice ? scenario_of({{tag, 0.1, 1.0}, {tag, 2.0, -1}}, 3.0) : scenario_of({{tag, 0.1, -1}}, 1.0);
    return run_daemon(dir, run);
}

void make_dump_dir(const TempDir &dir)
{
    ASSERT_EQ(mkdir(dir.file("tags").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.file("tags").c_str(), 0777), 0);
}

enum class Dumped { no_file, pages, no_pages };

struct TypeCase {
    const char *name;
    uint16_t atqa;
    uint8_t sak;     // of the last cascade level
    Dumped dumped;
};

class DumpByType : public testing::TestWithParam<TypeCase> {};

// Types other than 0x0400 get the same pages as 0x4400, also as the first tag
// of a run, unless the SAK says that the memory answers READ only after
// authentication (MIFARE Classic, MIFARE Plus in security level 2): then the
// file holds no page lines, and no page is read.  The tag's memory answers
// every READ, so a page read where none belongs shows.
TEST_P(DumpByType, PagesZeroToFifteenFourPerLineWhereTheyCanBeRead)
{
    const TypeCase &c = GetParam();
    TempDir dir;
    make_dump_dir(dir);
    sim::TagSpec tag = ultralight();
    tag.atqa = c.atqa;
    tag.sak = c.sak;
    Outcome o = see(dir, tag);
    ASSERT_EQ(o.status, 0) << o.syslog;
    char report[80];
    std::snprintf(report, sizeof report, "daemon.info New tag: type=%04x SNlen=7 SN=[04a1b2c3d4e5f6]\n", c.atqa);
    EXPECT_EQ(o.syslog, report);
    // A SAK of 0x00 has its capability container read before the dump.
    EXPECT_EQ(count_lines(o.result, "READ"), (c.sak == 0x00 ? 1 : 0) + (c.dumped == Dumped::pages ? 4 : 0))
        << o.result;
    if (c.dumped == Dumped::no_file) {
        EXPECT_FALSE(dir.exists(DUMP));
        return;
    }
    EXPECT_EQ(dir.read(DUMP), c.dumped == Dumped::pages ? whole_dump(tag) : "");
    expect_dump_mode(dir);
}

INSTANTIATE_TEST_SUITE_P(Types, DumpByType,
                         testing::Values(TypeCase{"ultralight", 0x4400, 0x00, Dumped::pages},
                                         TypeCase{"classic", 0x0400, 0x08, Dumped::no_file},
                                         TypeCase{"classic_without_its_sak", 0x0400, 0x00, Dumped::no_file},
                                         TypeCase{"other", 0x4200, 0x00, Dumped::pages},
                                         TypeCase{"classic_7_byte", 0x4400, 0x08, Dumped::no_pages},
                                         TypeCase{"classic_mini_sak_09", 0x4400, 0x09, Dumped::no_pages},
                                         TypeCase{"classic_4k_sak_18", 0x4200, 0x18, Dumped::no_pages},
                                         TypeCase{"classic_emulation_sak_88", 0x4400, 0x88, Dumped::no_pages},
                                         TypeCase{"plus_level_2_sak_10", 0x4400, 0x10, Dumped::no_pages},
                                         TypeCase{"plus_level_2_sak_11", 0x4400, 0x11, Dumped::no_pages},
                                         TypeCase{"iso_14443_4_sak_20", 0x4400, 0x20, Dumped::pages}),
                         row_name);

TEST(Dump, WithoutADumpDirectoryOnlyTheReport)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config();
    run.scenario = scenario_of({{ultralight(), 0.1, -1}}, 1.0);
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.syslog, "daemon.info New tag: type=4400 SNlen=7 SN=[04a1b2c3d4e5f6]\n");
}

TEST(Dump, UnreadablePagesGiveTheirErrorText)
{
    TempDir dir;
    make_dump_dir(dir);
    sim::TagSpec tag = ultralight();
    tag.crc_error_page = 4;
    tag.nak_page = 8;
    Outcome o = see(dir, tag, false, {}, dir.file("tags") + "/");
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(dir.read(DUMP), page_line(tag, 0) + "04: CRC Error\n08: Unknown error\n" + page_line(tag, 12));
}

TEST(Dump, WrittenOnlyAtTheFirstSighting)
{
    TempDir dir;
    make_dump_dir(dir);
    sim::TagSpec tag = ultralight();
    Outcome o = see(dir, tag, true);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(count_lines(o.syslog, "New tag: type=4400"), 2);
    EXPECT_EQ(dir.read(DUMP), whole_dump(tag));
    // The second sighting reads no page of the dump: only the capability
    // container, at each sighting.
    EXPECT_EQ(count_lines(o.result, "READ"), 4 + 2) << o.result;
    EXPECT_EQ(count_lines(o.result, "READ 3"), 2) << o.result;
}

// What stands at the dump's path before the tag is seen: a file, or a
// symbolic link to where nothing is.
struct ExistingCase {
    const char *name;
    bool link;
    bool readable;
};

class ExistingDump : public testing::TestWithParam<ExistingCase> {};

// What stands at the dump's path is left alone, whether the daemon can read
// it or not, and a symbolic link is not followed.
TEST_P(ExistingDump, IsLeftAlone)
{
    const ExistingCase &c = GetParam();
    TempDir dir;
    make_dump_dir(dir);
    const std::string target = dir.file("target");
    if (c.link) {
        ASSERT_EQ(symlink(target.c_str(), dir.file(DUMP).c_str()), 0);
    } else {
        dir.write(DUMP, "old\n");
        if (!c.readable) {
            ASSERT_EQ(chmod(dir.file(DUMP).c_str(), 0), 0);
        }
    }
    Outcome o = see(dir, ultralight());
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.syslog, "daemon.info New tag: type=4400 SNlen=7 SN=[04a1b2c3d4e5f6]\n");
    // The capability container's only.
    EXPECT_EQ(count_lines(o.result, "READ"), 1) << o.result;
    if (c.link) {
        EXPECT_FALSE(dir.exists("target")) << "followed the link";
        char link[4096];
        ssize_t n = readlink(dir.file(DUMP).c_str(), link, sizeof link);
        EXPECT_EQ(std::string(link, n > 0 ? n : 0), target);
    } else {
        ASSERT_EQ(chmod(dir.file(DUMP).c_str(), 0644), 0);
        EXPECT_EQ(dir.read(DUMP), "old\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Dump, ExistingDump,
                         testing::Values(ExistingCase{"file", false, true},
                                         ExistingCase{"unreadable_file", false, false},
                                         ExistingCase{"link", true, true}),
                         row_name);

class MissingDumpDir : public testing::TestWithParam<bool> {};

TEST_P(MissingDumpDir, IsToldAtStartUpAndAtEverySightingToSyslog)
{
    const bool debug_mode = GetParam();
    TempDir dir;
    Outcome o = see(dir, ultralight(), true, debug_mode ? std::vector<std::string>{"-d"} : std::vector<std::string>{});
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(count_lines(o.syslog, "daemon.err Cant open file for write: " + dir.file(DUMP)), 2) << o.syslog;
    // Each followed by its reason, to syslog too.
    const std::string with_reason = "daemon.err Cant open file for write: " + dir.file(DUMP) +
                                    "\ndaemon.err Tag dump file " + dir.file(DUMP) + ": No such file or directory\n";
    const size_t first = o.syslog.find(with_reason);
    ASSERT_NE(first, std::string::npos) << o.syslog;
    EXPECT_NE(o.syslog.find(with_reason, first + 1), std::string::npos) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "Tag dump file"), 2) << o.syslog;
    EXPECT_EQ(o.err.find("Cant open"), std::string::npos);
    const std::string at_start_up = "Can't write tag dump files in " + dir.file("tags") + "/: No such file or directory";
    EXPECT_EQ(count_lines(debug_mode ? o.err : o.syslog, at_start_up), 1) << o.err << o.syslog;
}

INSTANTIATE_TEST_SUITE_P(Dump, MissingDumpDir, testing::Bool(), mode_name);

struct MethodCase {
    const char *name;
    DumpMethod method;
};

const auto METHODS = testing::Values(MethodCase{"unnamed_file", DumpMethod::unnamed_file},
                                     MethodCase{"temporary_name", DumpMethod::temporary_name},
                                     MethodCase{"in_place", DumpMethod::in_place});

// The names in a directory, sorted, one per line.
std::string listing(const std::string &path)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string &name : names)
        text += name + "\n";
    return text;
}

class DumpMethods : public testing::TestWithParam<MethodCase> {};

// However the filesystem lets the file be made whole, the dump is the same
// and no temporary name of its own is left.  One that a killed daemon left
// behind is taken over where the dump is written under a temporary name,
// and left alone by the methods that use none.
TEST_P(DumpMethods, WriteTheSameFileAndLeaveNothingElse)
{
    TempDir dir;
    make_dump_dir(dir);
    dir.write("tags/.tagwatch-04a1b2c3d4e5f6.txt", "left by a killed daemon\n");
    sim::TagSpec tag = ultralight();
    DaemonRun run;
    run.config = base_config() + "NEW_TAG_PATH=" + dir.file("tags") + "\n";
    run.scenario = scenario_of({{tag, 0.1, -1}}, 1.0);
    run.before_start = [] { set_dump_method(GetParam().method); };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.syslog, "daemon.info New tag: type=4400 SNlen=7 SN=[04a1b2c3d4e5f6]\n");
    EXPECT_EQ(dir.read(DUMP), whole_dump(tag));
    const bool renamed = GetParam().method == DumpMethod::temporary_name;
    EXPECT_EQ(listing(dir.file("tags")),
              std::string(renamed ? "" : ".tagwatch-04a1b2c3d4e5f6.txt\n") + "04a1b2c3d4e5f6.txt\n");
    expect_dump_mode(dir);
}

INSTANTIATE_TEST_SUITE_P(Methods, DumpMethods, METHODS, row_name);

// In a child: a tmpfs of 16 kB at path that anyone may write, in a mount
// namespace of the child's own.  False, with errno set, where the child may
// not mount.
bool mount_small_tmpfs(const std::string &path)
{
    return private_mount_namespace() && mount("tmpfs", path.c_str(), "tmpfs", 0, "size=16k,mode=0777") == 0;
}

// Why a small tmpfs cannot be had here; empty when it can.
std::string why_no_tmpfs()
{
    if (geteuid() != 0)
        return "needs root: only root can mount a tmpfs";
    TempDir dir;
    Outcome o = run_in_child(dir, [&dir](int fd) {
        if (!mount_small_tmpfs(dir.path()))
            put_result(fd, std::string("skipped: cannot mount a tmpfs here: ") + std::strerror(errno));
        return 0;
    });
    return o.result;
}

// Fills the filesystem that holds path until it has no room left.
void fill(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const std::string block(4096, 'f');
    while (fd != -1 && write(fd, block.data(), block.size()) > 0) {
    }
    if (fd == -1 || errno != ENOSPC || close(fd) != 0)
        _exit(126);
}

class FullFilesystem : public testing::TestWithParam<MethodCase> {};

// A dump that cannot be written leaves no file, empty or cut short, so that
// the next sighting writes it whole once there is room.
TEST_P(FullFilesystem, LeavesNoFileAndTheNextSightingWritesItWhole)
{
    std::string why = why_no_tmpfs();
    if (!why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    make_dump_dir(dir);
    const std::string tags = dir.file("tags");
    const std::string filler = tags + "/filler";
    sim::TagSpec tag = ultralight();
    DaemonRun run;
    run.config = base_config() + "NEW_TAG_PATH=" + tags + "\n";
    // Seen at 0 and 2 s; room again from 1 s on.
    run.scenario = scenario_of({{tag, 0.1, 0.9}, {tag, 2.0, -1}}, 3.0);
    run.before_start = [&] {
        set_dump_method(GetParam().method);
        if (!mount_small_tmpfs(tags))
            _exit(126);
        fill(filler);
    };
    bool freed = false;
    std::string after_first;
    run.before_pass = [&](sim::SimBoard &board) {
        if (freed || board.now_ns() < 1'000'000'000)
            return;
        after_first = listing(tags);
        if (unlink(filler.c_str()) != 0)
            _exit(126);
        freed = true;
    };
    run.after_loop = [&](sim::SimBoard &, int fd) {
        put_result(fd, "first:\n" + after_first + "then:\n" + listing(tags) + "dump:\n" + dir.read(DUMP));
    };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(o.result, "first:\nfiller\nthen:\n04a1b2c3d4e5f6.txt\ndump:\n" + whole_dump(tag));
    EXPECT_EQ(o.syslog, "daemon.info New tag: type=4400 SNlen=7 SN=[04a1b2c3d4e5f6]\n"
                        "daemon.err Can't write tag dump file " + dir.file(DUMP) + ": No space left on device\n"
                        "daemon.info New tag: type=4400 SNlen=7 SN=[04a1b2c3d4e5f6]\n");
}

INSTANTIATE_TEST_SUITE_P(Methods, FullFilesystem, METHODS, row_name);

// The writer alone, without a tag: what it does with content that a file
// takes whole, with content that the file cannot take, and with a name
// where something stands already.
bool content_called;

bool two_lines(int fd)
{
    content_called = true;
    return write_whole(fd, "00: aa\n04: bb\n", 14);
}

// Half a line, then the disk is full.
bool disk_full(int fd)
{
    content_called = true;
    if (!write_whole(fd, "00: a", 5))
        return false;
    errno = ENOSPC;
    return false;
}

class DumpFileWriter : public testing::TestWithParam<MethodCase> {
protected:
    // Writes the dump of 04a1b2c3 into tags/ in a child; the result holds
    // whether content was asked for, what the directory then holds, and what
    // the board's syslog was given.
    Outcome write_with(const TempDir &dir, DumpContent content)
    {
        return run_on_syslog_board(dir, 0, [&] {
            set_dump_method(GetParam().method);
            write_dump_file((dir.file("tags") + "/").c_str(), "04a1b2c3", content);
            return std::string(content_called ? "content\n" : "no content\n") + listing(dir.file("tags"));
        });
    }
};

TEST_P(DumpFileWriter, AWholeDumpGetsItsNameAndNothingElseStays)
{
    TempDir dir;
    make_dump_dir(dir);
    Outcome o = write_with(dir, two_lines);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.result, "content\n04a1b2c3.txt\n");
    EXPECT_EQ(dir.read("tags/04a1b2c3.txt"), "00: aa\n04: bb\n");
}

TEST_P(DumpFileWriter, ADumpTheFileCannotTakeLeavesNoFile)
{
    TempDir dir;
    make_dump_dir(dir);
    Outcome o = write_with(dir, disk_full);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.result, "content\nerr Can't write tag dump file " + dir.file("tags") +
                            "/04a1b2c3.txt: No space left on device\n|");
}

TEST_P(DumpFileWriter, WhatStandsAtTheNameStaysAndNoContentIsAskedFor)
{
    TempDir dir;
    make_dump_dir(dir);
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("tags/04a1b2c3.txt").c_str()), 0);
    Outcome o = write_with(dir, two_lines);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.result, "no content\n04a1b2c3.txt\n");
    EXPECT_FALSE(dir.exists("elsewhere"));
}

// In a folder that is not there.
TEST_P(DumpFileWriter, ADumpThatCannotBeCreatedIsToldWithItsReason)
{
    TempDir dir;
    Outcome o = run_on_syslog_board(dir, 0, [&] {
        set_dump_method(GetParam().method);
        write_dump_file((dir.file("missing") + "/").c_str(), "04a1b2c3", two_lines);
        return std::string(content_called ? "content\n" : "no content\n");
    });
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string dump = dir.file("missing") + "/04a1b2c3.txt";
    EXPECT_EQ(o.result, "no content\nerr Cant open file for write: " + dump + "|err Tag dump file " + dump +
                            ": No such file or directory\n|");
}

INSTANTIATE_TEST_SUITE_P(Methods, DumpFileWriter, METHODS, row_name);

// Without /proc (a mount namespace of the daemon's own) an unnamed file
// cannot be linked in: the dump is written under a temporary name instead,
// whole, and nothing else is left.
TEST(Dump, WithoutProcTheDumpIsRenamedIntoPlace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: only root can unmount /proc";
    TempDir dir;
    make_dump_dir(dir);
    sim::TagSpec tag = ultralight();
    DaemonRun run;
    run.config = base_config() + "NEW_TAG_PATH=" + dir.file("tags") + "\n";
    run.scenario = scenario_of({{tag, 0.1, -1}}, 1.0);
    run.before_start = [] {
        if (!private_mount_namespace() || umount2("/proc", MNT_DETACH) != 0)
            _exit(126);
    };
    Outcome o = run_daemon(dir, run);
    if (o.status == 126)
        GTEST_SKIP() << "skipped: /proc cannot be unmounted in a mount namespace here";
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(o.syslog, "daemon.info New tag: type=4400 SNlen=7 SN=[04a1b2c3d4e5f6]\n");
    EXPECT_EQ(dir.read(DUMP), whole_dump(tag));
    EXPECT_EQ(listing(dir.file("tags")), "04a1b2c3d4e5f6.txt\n");
}

} // namespace
