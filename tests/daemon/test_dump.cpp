// The new-tag branch: the report and the tag dump file.

#include "daemon_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>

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

// The tag seen once, or twice with a time away from the field between.
Outcome see(const TempDir &dir, const sim::TagSpec &tag, bool twice = false, std::vector<std::string> args = {},
            const std::string &dump_dir = "")
{
    DaemonRun run;
    run.config = base_config() + "NEW_TAG_PATH=" + (dump_dir.empty() ? dir.file("tags") : dump_dir) + "\n";
    run.args = std::move(args);
    run.scenario = twice ? scenario_of({{tag, 0.1, 1.0}, {tag, 2.0, -1}}, 3.0) : scenario_of({{tag, 0.1, -1}}, 1.0);
    return run_daemon(dir, run);
}

void make_dump_dir(const TempDir &dir)
{
    ASSERT_EQ(mkdir(dir.file("tags").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.file("tags").c_str(), 0777), 0);
}

struct TypeCase {
    const char *name;
    uint16_t atqa;
    bool dumped;
};

void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.name; }

class DumpByType : public testing::TestWithParam<TypeCase> {};

// Types other than 0x4400 get the same pages as 0x4400, also as the first tag of a run.
TEST_P(DumpByType, PagesZeroToFifteenFourPerLine)
{
    TempDir dir;
    make_dump_dir(dir);
    sim::TagSpec tag = ultralight();
    tag.atqa = GetParam().atqa;
    Outcome o = see(dir, tag);
    ASSERT_EQ(o.status, 0) << o.syslog;
    char report[80];
    std::snprintf(report, sizeof report, "daemon.info New tag: type=%04x SNlen=7 SN=[04a1b2c3d4e5f6]\n",
                  GetParam().atqa);
    EXPECT_EQ(o.syslog, report);
    if (!GetParam().dumped) {
        EXPECT_FALSE(dir.exists(DUMP));
        return;
    }
    EXPECT_EQ(dir.read(DUMP), page_line(tag, 0) + page_line(tag, 4) + page_line(tag, 8) + page_line(tag, 12));
    struct stat st;
    ASSERT_EQ(stat(dir.file(DUMP).c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

INSTANTIATE_TEST_SUITE_P(Types, DumpByType,
                         testing::Values(TypeCase{"ultralight", 0x4400, true}, TypeCase{"classic", 0x0400, false},
                                         TypeCase{"other", 0x4200, true}),
                         [](const testing::TestParamInfo<TypeCase> &row) { return row.param.name; });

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
    EXPECT_EQ(dir.read(DUMP), page_line(tag, 0) + page_line(tag, 4) + page_line(tag, 8) + page_line(tag, 12));
}

// What stands at the dump's path is left alone, whether the daemon can read
// it or not, and a symbolic link is not followed.
TEST(Dump, AnExistingFileOrLinkIsLeftAlone)
{
    for (const char *existing : {"file", "unreadable", "link"}) {
        TempDir dir;
        make_dump_dir(dir);
        const std::string target = dir.file("target");
        if (std::string(existing) == "link") {
            ASSERT_EQ(symlink(target.c_str(), dir.file(DUMP).c_str()), 0);
        } else {
            dir.write(DUMP, "old\n");
            if (std::string(existing) == "unreadable") {
                ASSERT_EQ(chmod(dir.file(DUMP).c_str(), 0), 0);
            }
        }
        Outcome o = see(dir, ultralight());
        ASSERT_EQ(o.status, 0);
        EXPECT_EQ(o.syslog, "daemon.info New tag: type=4400 SNlen=7 SN=[04a1b2c3d4e5f6]\n") << existing;
        if (std::string(existing) == "link") {
            EXPECT_FALSE(dir.exists("target")) << "followed the link";
            char link[4096];
            ssize_t n = readlink(dir.file(DUMP).c_str(), link, sizeof link);
            EXPECT_EQ(std::string(link, n > 0 ? n : 0), target);
        } else {
            ASSERT_EQ(chmod(dir.file(DUMP).c_str(), 0644), 0);
            EXPECT_EQ(dir.read(DUMP), "old\n") << existing;
        }
    }
}

TEST(Dump, AMissingDirectoryIsReportedToSyslogAtEverySightingInBothModes)
{
    for (bool debug_mode : {false, true}) {
        TempDir dir;
        Outcome o = see(dir, ultralight(), true, debug_mode ? std::vector<std::string>{"-d"} : std::vector<std::string>{});
        ASSERT_EQ(o.status, 0);
        EXPECT_EQ(count_lines(o.syslog, "daemon.err Cant open file for write: " + dir.file(DUMP)), 2) << o.syslog;
        EXPECT_EQ(o.err.find("Cant open"), std::string::npos);
    }
}

} // namespace
