// The configuration lookup on small files.

#include "config.h"
#include "daemon_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

namespace {

class Lookup : public testing::Test {
protected:
    void SetUp() override
    {
        log_ = std::fopen(dir_.file("syslog").c_str(), "we");
        ASSERT_NE(log_, nullptr);
        std::setvbuf(log_, nullptr, _IONBF, 0);
        board_.set_syslog_file(log_);
        set_board(board_);
    }
    void TearDown() override
    {
        close_config_file();
        std::fclose(log_);
    }

    void open(const std::string &text)
    {
        dir_.write("RC522.conf", text);
        ASSERT_EQ(open_config_file(dir_.file("RC522.conf").c_str()), 0);
    }
    std::string syslog() const { return dir_.read("syslog"); }

    TempDir dir_;
    sim::SimBoard board_;
    std::FILE *log_ = nullptr;
};

struct LookupCase {
    const char *name;
    std::string text;
    std::string key;
    int result;
    std::string value;
    int too_long = 0;   // "Config line too long" reports
};

void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.name; }

class LookupTable : public Lookup, public testing::WithParamInterface<LookupCase> {};

TEST_P(LookupTable, FindsTheFirstLineHoldingTheKeyOutsideComments)
{
    const LookupCase &c = GetParam();
    open(c.text);
    char value[300];
    std::memset(value, 'x', sizeof value);
    EXPECT_EQ(find_config_param(c.key.c_str(), value, 255, 0), c.result);
    if (c.result == 1) {
        EXPECT_EQ(std::string(value), c.value);
    } else {
        EXPECT_EQ(value[0], 'x') << "destination touched";
    }
    EXPECT_EQ(count_lines(syslog(), "daemon.err Config line too long, ignored"), c.too_long);
}

const std::string key_line_253 = "GPIO=" + std::string(247, ' ') + "7";   // 253 characters

INSTANTIATE_TEST_SUITE_P(
    Lines, LookupTable,
    testing::Values(
        LookupCase{"comment", "# GPIO=4\n", "GPIO=", 0, ""},
        LookupCase{"comment_after_value", "GPIO=4 # lamp\n", "GPIO=", 1, "4"},
        LookupCase{"space_before_equals", "GPIO =4\n", "GPIO=", 0, ""},
        LookupCase{"text_before_key", "XGPIO=4\n", "GPIO=", 1, "4"},
        LookupCase{"first_line_wins", "GPIO=1\nGPIO=2\n", "GPIO=", 1, "1"},
        LookupCase{"key_inside_earlier_command", "[01020304] echo GPIO=9\nGPIO=4\n", "GPIO=", 1, "9"},
        LookupCase{"trimmed", "NEW_TAG_PATH=   /var/tags   \n", "NEW_TAG_PATH=", 1, "/var/tags"},
        LookupCase{"inner_space_stays", "[04a1b2c3]\t echo  a \v\f\r\n", "[04a1b2c3]", 1, "echo  a"},
        LookupCase{"hash_ends_command", "[04a1b2c3] echo a # b\n", "[04a1b2c3]", 1, "echo a"},
        LookupCase{"upper_case_hex", "[04A1B2C3] x\n", "[04a1b2c3]", 0, ""},
        LookupCase{"key_alone", "[04a1b2c3]\n", "[04a1b2c3]", 1, ""},
        LookupCase{"no_final_line_end", "GPIO=1\n[04a1b2c3] cmd", "[04a1b2c3]", 1, "cmd"},
        LookupCase{"brackets_keep_keys_apart", "[04a1b2c3d4e5f6] long\n[04a1b2] short\n", "[04a1b2]", 1,
                   "short"},
        LookupCase{"absent", "GPIO=1\n", "SPI_SPEED=", 0, ""},
        LookupCase{"line_of_253_characters", key_line_253 + "\n", "GPIO=", 1, "7"},
        LookupCase{"last_line_of_253_characters", key_line_253, "GPIO=", 1, "7"},
        LookupCase{"line_of_254_characters", key_line_253 + "8\nGPIO=2\n", "GPIO=", 1, "2", 1},
        LookupCase{"long_comment_stays_comment", "#" + std::string(260, 'c') + " GPIO=4\n", "GPIO=", 0, "", 1},
        LookupCase{"long_tag_line_never_cut", "[04a1b2c3] echo " + std::string(300, 'a') + "\n", "[04a1b2c3]", 0,
                   "", 1},
        LookupCase{"long_last_line", "GPIO=1\n" + std::string(400, 'z') + "[04a1b2c3]", "[04a1b2c3]", 0, "", 1},
        LookupCase{"long_line_holding_a_nul", "#c" + std::string(1, '\0') + std::string(260, 'c') + " GPIO=4\n",
                   "GPIO=", 0, "", 1},
        LookupCase{"lines_after_a_long_one", std::string(1000, 'z') + "\n[04a1b2c3] ok\n", "[04a1b2c3]", 1, "ok",
                   1}),
    [](const testing::TestParamInfo<LookupCase> &row) { return row.param.name; });

TEST_F(Lookup, WritesExactlyTheCopyLengthAndReportsOnlyWithTheLogFlag)
{
    open("GPIO=4 # lamp\nSPI_SPEED=1000\n");
    char value[300];
    std::memset(value, 'x', sizeof value);
    ASSERT_EQ(find_config_param("GPIO=", value, 254, 1), 1);
    EXPECT_STREQ(value, "4");
    for (int i = 1; i < 254; ++i)
        ASSERT_EQ(value[i], '\0') << i;
    EXPECT_EQ(value[254], 'x');
    ASSERT_EQ(find_config_param("SPI_SPEED=", value, 254, 0), 1);
    EXPECT_EQ(syslog(), "daemon.info Found param. GPIO=4 \n");
}

TEST_F(Lookup, EveryLookupReadsTheFileAgain)
{
    open("[04a1b2c3] one\n");
    char value[255];
    ASSERT_EQ(find_config_param("[04a1b2c3]", value, sizeof value, 0), 1);
    EXPECT_STREQ(value, "one");

    // Changed in place (same file)
    dir_.write("RC522.conf", "[04a1b2c3] two\n");
    ASSERT_EQ(find_config_param("[04a1b2c3]", value, sizeof value, 0), 1);
    EXPECT_STREQ(value, "two");

    // Replaced by an editor: a new file renamed over the old one
    dir_.write("RC522.conf.new", "GPIO=3\n[04a1b2c3] three\n");
    ASSERT_EQ(rename(dir_.file("RC522.conf.new").c_str(), dir_.file("RC522.conf").c_str()), 0);
    ASSERT_EQ(find_config_param("[04a1b2c3]", value, sizeof value, 0), 1);
    EXPECT_STREQ(value, "three");

    // Removed: the stream it has stays
    ASSERT_EQ(unlink(dir_.file("RC522.conf").c_str()), 0);
    ASSERT_EQ(find_config_param("[04a1b2c3]", value, sizeof value, 0), 1);
    EXPECT_STREQ(value, "three");
    EXPECT_EQ(syslog(), "");
}

TEST_F(Lookup, OpeningChecksReadAccessAndKeepsAnOpenStream)
{
    EXPECT_EQ(open_config_file(dir_.file("missing.conf").c_str()), -1);
    open("GPIO=1\n");
    // Already open: the path is not looked at.
    EXPECT_EQ(open_config_file(dir_.file("missing.conf").c_str()), 0);
}

// Root's own file replaced by one that the daemon's user cannot read: the
// lookup keeps the stream it has and says so once.
TEST_F(Lookup, AReplacementThatCannotBeReadKeepsTheOldStream)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: only root can switch to another user";
    Outcome o = run_in_child(dir_, [this](int fd) {
        open("[04a1b2c3] old\n");
        dir_.write("RC522.conf.new", "[04a1b2c3] new\n");
        if (chmod(dir_.file("RC522.conf.new").c_str(), 0600) != 0 ||
            rename(dir_.file("RC522.conf.new").c_str(), dir_.file("RC522.conf").c_str()) != 0 ||
            setresgid(TEST_GID, TEST_GID, TEST_GID) != 0 || setresuid(TEST_UID, TEST_UID, TEST_UID) != 0)
            return 126;
        std::string text;
        char value[255];
        for (int lookup = 0; lookup < 2; ++lookup) {
            int found = find_config_param("[04a1b2c3]", value, sizeof value, 0);
            text += std::to_string(found) + " " + value + "\n";
        }
        put_result(fd, text);
        return 0;
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.result, "1 old\n1 old\n");
    EXPECT_EQ(o.syslog, "daemon.err Can't reopen config file: Permission denied\n");
}

} // namespace
