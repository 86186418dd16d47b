// The configuration lookup on real files: the line format, which key a line
// belongs to, lines never used (too long, typos), a file written while it is
// read or just before, and what the path names while the daemon runs.

#include "config.h"
#include "config_testing.h"
#include "daemon_harness.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

class Lookup : public testing::Test {
protected:
    void SetUp() override
    {
        log_ = std::fopen(dir_.file("syslog").c_str(), "we");
        ASSERT_NE(log_, nullptr);
        std::setvbuf(log_, nullptr, _IONBF, 0);
        board_.set_syslog_file(log_);
        set_board(clocked_);
        // Files as they stand after long: the tests of the quiet second
        // look at the stamps as they are.
        set_config_stamp_filter(age_config_stamps);
    }
    void TearDown() override
    {
        close_config_file();
        set_config_stamp_filter(nullptr);
        set_config_piece_hook(nullptr);
        set_config_read_size(CONFIG_READ_SIZE);
        std::fclose(log_);
    }

    void open(const std::string &text)
    {
        dir_.write("RC522.conf", text);
        ASSERT_EQ(open_config_file(path().c_str()), 0);
    }
    std::string path() const { return dir_.file("RC522.conf"); }
    // Writes a new file and renames it over the configuration, as an editor does.
    void replace(const std::string &text) const
    {
        dir_.write("RC522.conf.new", text);
        ASSERT_EQ(rename(dir_.file("RC522.conf.new").c_str(), path().c_str()), 0);
    }
    // "RESULT VALUE" of a lookup of key.
    std::string lookup(const char *key) const
    {
        char value[255] = "";
        int found = find_config_param(key, value, sizeof value, 0);
        return std::to_string(found) + (found == 1 ? " " + std::string(value) : "");
    }
    std::string syslog() const { return dir_.read("syslog"); }

    TempDir dir_;
    sim::SimBoard board_;
    FakeRealClock clock_;
    FakeClockBoard clocked_{board_, clock_};
    std::FILE *log_ = nullptr;
};

// The syslog lines for lines too long, by number.
std::string too_long(const std::vector<int> &lines)
{
    std::string text;
    for (int line : lines)
        text += "daemon.err Config line " + std::to_string(line) + " too long, ignored\n";
    return text;
}

// The syslog lines for a line that looks like a setting, or holds a tag key
// written with capitals.
std::string no_such_setting(int line, const std::string &text)
{
    return "daemon.err Config line " + std::to_string(line) + ": no such setting: " + text + "\n";
}
std::string capital_tag_key(int line, const std::string &text)
{
    return "daemon.err Config line " + std::to_string(line) + ": tag keys are lower-case: " + text + "\n";
}

struct LookupCase {
    const char *name;
    std::string text;
    std::string key;
    int result;
    std::string value;
    std::string reports = "";   // syslog: lines too long, typos
};

class LookupTable : public Lookup, public testing::WithParamInterface<LookupCase> {};

TEST_P(LookupTable, FindsTheFirstLineWhereTheKeyCounts)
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
    EXPECT_EQ(syslog(), c.reports);
}

const std::string key_line_253 = "GPIO=" + std::string(247, ' ') + "7";   // 253 characters
const std::string TAG = "[04a1b2c3]";

INSTANTIATE_TEST_SUITE_P(
    Lines, LookupTable,
    testing::Values(
        LookupCase{"comment", "# GPIO=4\n", "GPIO=", 0, ""},
        LookupCase{"comment_after_value", "GPIO=4 # lamp\n", "GPIO=", 1, "4"},
        LookupCase{"tag_key_after_a_comment", "GPIO=4 # [04a1b2c3] x\n", TAG, 0, ""},
        LookupCase{"space_before_equals", "GPIO =4\n", "GPIO=", 0, "", no_such_setting(1, "GPIO =4")},
        LookupCase{"text_before_key", "XGPIO=4\n", "GPIO=", 1, "4"},
        LookupCase{"label_before_tag_key", "Front door: [04a1b2c3] open-door\n", TAG, 1, "open-door"},
        LookupCase{"first_line_wins", "GPIO=1\nGPIO=2\n", "GPIO=", 1, "1"},
        LookupCase{"tag_key_inside_earlier_command", "[aa000001] echo [04a1b2c3] >> /var/log/seen\n[04a1b2c3] open\n",
                   TAG, 1, "open"},
        LookupCase{"tag_key_only_inside_a_command", "[aa000001] echo [04a1b2c3] >> /var/log/seen\n", TAG, 0, ""},
        LookupCase{"tag_key_inside_a_longer_tags_command", "[04a1b2c3d4e5f6] echo [04a1b2c3]\n", TAG, 0, ""},
        LookupCase{"setting_key_inside_earlier_tag_line", "[01020304] echo GPIO=9\nGPIO=4\n", "GPIO=", 1, "4"},
        LookupCase{"setting_key_inside_a_command_setting", "NEW_TAG_COMMAND=env TAG_UID=1 logger\nUID=1000\n",
                   "UID=", 1, "1000"},
        LookupCase{"tag_key_inside_a_command_setting", "EVERY_TAG_COMMAND=logger [04a1b2c3]\n", TAG, 0, ""},
        LookupCase{"setting_key_after_another", "GID=5 UID=7\n", "UID=", 0, ""},
        LookupCase{"other_keys_after_the_key", "[04a1b2c3] echo GPIO=1 [aa000001]\n", TAG, 1, "echo GPIO=1 [aa000001]"},
        LookupCase{"almost_tag_keys_before", "[0102030] [04A1B2C3] [0102030405] [04a1b2c3] run\n", TAG, 1, "run",
                   capital_tag_key(1, "[0102030] [04A1B2C3] [0102030405] [04a1b2c3] run")},
        LookupCase{"trimmed", "NEW_TAG_PATH=   /var/tags   \n", "NEW_TAG_PATH=", 1, "/var/tags"},
        LookupCase{"inner_space_stays", "[04a1b2c3]\t echo  a \v\f\r\n", TAG, 1, "echo  a"},
        LookupCase{"hash_ends_command", "[04a1b2c3] echo a # b\n", TAG, 1, "echo a"},
        LookupCase{"upper_case_hex", "[04A1B2C3] x\n", TAG, 0, "", capital_tag_key(1, "[04A1B2C3] x")},
        LookupCase{"key_alone", "[04a1b2c3]\n", TAG, 1, ""},
        LookupCase{"no_final_line_end", "GPIO=1\n[04a1b2c3] cmd", TAG, 1, "cmd"},
        LookupCase{"brackets_keep_keys_apart", "[04a1b2c3d4e5f6] long\n[04a1b2] short\n", "[04a1b2]", 1, "short"},
        LookupCase{"absent", "GPIO=1\n", "SPI_SPEED=", 0, ""},
        LookupCase{"key_after_a_nul", "x\0[04a1b2c3] a\n[04a1b2c3] b\n"s, TAG, 1, "b"},
        LookupCase{"line_of_253_characters", key_line_253 + "\n", "GPIO=", 1, "7"},
        LookupCase{"last_line_of_253_characters", key_line_253, "GPIO=", 1, "7"},
        LookupCase{"line_of_254_characters", key_line_253 + "8\nGPIO=2\n", "GPIO=", 1, "2", too_long({1})},
        LookupCase{"last_line_of_254_characters", "GPIO=1\n" + key_line_253 + "8", "GPIO=", 1, "1", too_long({2})},
        LookupCase{"long_comment_stays_comment", "#" + std::string(260, 'c') + " GPIO=4\n", "GPIO=", 0, "",
                   too_long({1})},
        LookupCase{"long_tag_line_never_cut", "[04a1b2c3] echo " + std::string(300, 'a') + "\n", TAG, 0, "",
                   too_long({1})},
        LookupCase{"long_last_line", "GPIO=1\n" + std::string(400, 'z') + "[04a1b2c3]", TAG, 0, "", too_long({2})},
        LookupCase{"long_line_holding_a_nul", "#c" + std::string(1, '\0') + std::string(260, 'c') + " GPIO=4\n",
                   "GPIO=", 0, "", too_long({1})},
        LookupCase{"lines_after_a_long_one", std::string(1000, 'z') + "\n[04a1b2c3] ok\n", TAG, 1, "ok", too_long({1})},
        LookupCase{"long_lines_numbered", "a\n" + std::string(300, 'z') + "\nb\n\n" + std::string(254, 'y') +
                                              "\n[04a1b2c3] ok\n" + std::string(300, 'x') + "\n",
                   TAG, 1, "ok", too_long({2, 5, 7})},
        // A Windows line end is no part of the line.
        LookupCase{"crlf", "GPIO=1\r\n[04a1b2c3] open\r\n", TAG, 1, "open"},
        LookupCase{"crlf_key_alone", "[04a1b2c3]\r\n", TAG, 1, ""},
        LookupCase{"crlf_line_of_253_characters", key_line_253 + "\r\n", "GPIO=", 1, "7"},
        LookupCase{"crlf_line_of_254_characters", key_line_253 + "8\r\nGPIO=2\r\n", "GPIO=", 1, "2", too_long({1})},
        LookupCase{"cr_ends_the_last_line", "x\r\n" + key_line_253 + "\r", "GPIO=", 1, "7"},
        LookupCase{"cr_alone_in_a_line", "[04a1b2c3] a\rb\r\n", TAG, 1, "a\rb"},
        LookupCase{"cr_line_of_254_characters", key_line_253 + "\r\r\nGPIO=2\n", "GPIO=", 1, "2", too_long({1})}),
    row_name);

// The file is read in pieces: lines that run across the end of a piece
// count as any other.
struct PieceCase {
    const char *name;
    long start;                 // where the line under test starts, from the end of the first piece
    std::string line;           // the line under test; the key's own line follows it
    std::vector<int> long_lines = {};
};

class AcrossPieces : public Lookup, public testing::WithParamInterface<PieceCase> {};

// Lines of "# ...\n" that fill exactly length bytes; the count of lines in *lines.
std::string filler(size_t length, int *lines)
{
    std::string text;
    *lines = 0;
    while (text.size() < length) {
        size_t rest = length - text.size();
        size_t line = rest > 200 ? 100 : rest;   // the last one takes what is left (at most 200)
        text += "#" + std::string(line - 2, '-') + "\n";
        ++*lines;
    }
    return text;
}

TEST_P(AcrossPieces, LinesAtTheEndOfAPieceAreWhole)
{
    const PieceCase &c = GetParam();
    int lines = 0;
    std::string text = filler(static_cast<size_t>(static_cast<long>(CONFIG_READ_SIZE) + c.start), &lines);
    text += c.line + "[04a1b2c3] ok\n";
    open(text);
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 ok");
    std::vector<int> numbers;
    for (int line : c.long_lines)
        numbers.push_back(lines + line);
    EXPECT_EQ(syslog(), too_long(numbers));
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, AcrossPieces,
    testing::Values(PieceCase{"key_line_ends_the_piece", -14, ""}, PieceCase{"key_line_starts_a_piece", 0, ""},
                    PieceCase{"key_line_across_the_end", -5, ""},
                    PieceCase{"line_of_253_across_the_end", -100, std::string(253, 'a') + "\n"},
                    PieceCase{"line_of_253_ending_the_piece", -254, std::string(253, 'a') + "\n"},
                    PieceCase{"line_of_254_ending_the_piece", -255, std::string(254, 'a') + "\n", {1}},
                    PieceCase{"line_of_253_ending_the_piece_in_cr", -254, std::string(253, 'a') + "\r\n"},
                    PieceCase{"line_of_253_and_crlf_ending_the_piece", -255, std::string(253, 'a') + "\r\n"},
                    PieceCase{"line_of_254_and_cr_ending_the_piece", -255, std::string(254, 'a') + "\r\n", {1}},
                    PieceCase{"line_of_254_across_the_end", -100, std::string(254, 'a') + "\n", {1}},
                    PieceCase{"long_line_from_the_last_byte", -1, std::string(300, 'a') + "\n", {1}},
                    PieceCase{"long_line_longer_than_a_piece", -300, std::string(3 * CONFIG_READ_SIZE, 'a') + "\n", {1}},
                    PieceCase{"key_at_the_start_of_a_long_line_across", -300,
                              "[04a1b2c3] no" + std::string(300, 'a') + "\n", {1}},
                    PieceCase{"key_inside_a_long_line_across", -100, std::string(200, 'a') + "[04a1b2c3] no" +
                                                                        std::string(100, 'a') + "\n", {1}}),
    row_name);

TEST_F(Lookup, AKeyOnlyInTheLastLineOfABigFileWithoutALineEnd)
{
    int lines = 0;
    open(filler(CONFIG_READ_SIZE - 10, &lines) + "[04a1b2c3]" + std::string(300, ' '));
    EXPECT_EQ(lookup("[04a1b2c3]"), "0");
    EXPECT_EQ(syslog(), too_long({lines + 1}));
    replace(filler(CONFIG_READ_SIZE - 10, &lines) + "[04a1b2c3] ok");
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 ok");
}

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

// The line where a key is found is reported as the daemon reads it: without
// its comment, and without the carriage return of a Windows line end.
struct FoundCase {
    const char *name;
    std::string text;
    std::string key;
    std::string reported;   // the syslog line
};

class FoundLine : public Lookup, public testing::WithParamInterface<FoundCase> {};

TEST_P(FoundLine, IsReportedWithoutComment)
{
    const FoundCase &c = GetParam();
    open(c.text);
    char value[255];
    ASSERT_EQ(find_config_param(c.key.c_str(), value, sizeof value, 1), 1);
    EXPECT_EQ(syslog(), "daemon.info Found param. " + c.reported);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FoundLine,
    testing::Values(FoundCase{"line_feed", "GPIO=4\n", "GPIO=", "GPIO=4\n"},
                    FoundCase{"comment", "GPIO=4 # lamp\n", "GPIO=", "GPIO=4 \n"},
                    FoundCase{"crlf", "GPIO=4\r\n", "GPIO=", "GPIO=4\n"},
                    FoundCase{"crlf_after_a_comment", "GPIO=4 # lamp\r\n", "GPIO=", "GPIO=4 \n"},
                    FoundCase{"crlf_of_a_tag_line", "GPIO=4\r\n[04a1b2c3] open\r\n", TAG, "[04a1b2c3] open\n"},
                    FoundCase{"cr_at_the_end_of_the_file", "[04a1b2c3] open\r", TAG, "[04a1b2c3] open\n"},
                    FoundCase{"one_cr_dropped", "[04a1b2c3] open\r\r\n", TAG, "[04a1b2c3] open\r\n"},
                    FoundCase{"cr_inside", "[04a1b2c3] a\rb\n", TAG, "[04a1b2c3] a\rb\n"}),
    row_name);

TEST_F(Lookup, EveryLookupReadsTheFileAgain)
{
    open("[04a1b2c3] one\n");
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 one");
    // Changed in place (same file)
    dir_.write("RC522.conf", "[04a1b2c3] two\n");
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 two");
    // Replaced by an editor: a new file renamed over the old one
    replace("GPIO=3\n[04a1b2c3] three\n");
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 three");
    EXPECT_EQ(syslog(), "");
}

// A line never used is told once, not at every tag: when the file is first
// read, and again when it is replaced or its size or modification time
// changes.
TEST_F(Lookup, LinesNeverUsedAreReportedOnceForEachVersionOfTheFile)
{
    const std::string text = "[aa000001] one\n" + std::string(300, 'z') + "\n[04a1b2c3] two\n" +
                             std::string(300, 'y') + "\ngpio=4\n";
    const auto reports = [](int first) {
        return too_long({first}) + too_long({first + 2}) + no_such_setting(first + 3, "gpio=4");
    };
    open(text);
    EXPECT_EQ(syslog(), reports(2));
    EXPECT_EQ(lookup("[aa000001]"), "1 one");
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 two");
    EXPECT_EQ(lookup("[ffffffff]"), "0");
    EXPECT_EQ(lookup("[ffffffff]"), "0");
    EXPECT_EQ(syslog(), reports(2));

    // Its size changes: told again.
    dir_.write("RC522.conf", "\n" + text);
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 two");
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 two");
    EXPECT_EQ(syslog(), reports(2) + reports(3));
    // Only its modification time changes: told again.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 two");
    EXPECT_EQ(syslog(), reports(2) + reports(3) + reports(3));
    // Only its change time: not told.
    ASSERT_EQ(chmod(path().c_str(), 0640), 0);
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 two");
    EXPECT_EQ(syslog(), reports(2) + reports(3) + reports(3));
    // Replaced: told again.
    replace(text);
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 two");
    EXPECT_EQ(syslog(), reports(2) + reports(3) + reports(3) + reports(2));
}

// Lines that the daemon will never use but that were plainly meant as a
// setting or a tag line.  The lookup rules do not change for them.
struct TypoCase {
    const char *name;
    std::string text;
    std::string reports;   // syslog when the file is opened
};

class Typos : public Lookup, public testing::WithParamInterface<TypoCase> {};

TEST_P(Typos, AreToldWithTheirNumberAndText)
{
    open(GetParam().text);
    EXPECT_EQ(syslog(), GetParam().reports);
}

const std::string revoked = "[04A1B2C3] logger -t door revoked [aa000001] door-open";

INSTANTIATE_TEST_SUITE_P(
    Lines, Typos,
    testing::Values(
        TypoCase{"misspelt_setting", "SPI_SPEDD=5000\n", no_such_setting(1, "SPI_SPEDD=5000")},
        TypoCase{"lower_case_setting", "gpio=17\n", no_such_setting(1, "gpio=17")},
        TypoCase{"lower_case_command_setting", "every_tag_command=logger x\n",
                 no_such_setting(1, "every_tag_command=logger x")},
        TypoCase{"blanks_before_equals", "GPIO = 17\n", no_such_setting(1, "GPIO = 17")},
        TypoCase{"leading_blanks", " \tGPIO\t=17 # lamp\n", no_such_setting(1, " \tGPIO\t=17 # lamp")},
        TypoCase{"unknown_word", "FOO_2=1\n", no_such_setting(1, "FOO_2=1")},
        TypoCase{"capital_tag_key", "[04A1B2C3] door-open\n", capital_tag_key(1, "[04A1B2C3] door-open")},
        TypoCase{"capital_7_byte_tag_key", "[04a1b2c3D4e5f6] x\n", capital_tag_key(1, "[04a1b2c3D4e5f6] x")},
        TypoCase{"capital_10_byte_tag_key", "[04a1b2c3d4e5f6a7b8C9] x\n",
                 capital_tag_key(1, "[04a1b2c3d4e5f6a7b8C9] x")},
        TypoCase{"capital_tag_key_before_one_that_counts", revoked + "\n", capital_tag_key(1, revoked)},
        TypoCase{"capital_tag_key_after_a_label", "door: [04A1B2C3] x\n", capital_tag_key(1, "door: [04A1B2C3] x")},
        TypoCase{"setting_that_names_a_capital_tag_key", "FOO=[04A1B2C3]\n", no_such_setting(1, "FOO=[04A1B2C3]")},
        TypoCase{"text_cut_to_64_bytes", "SPI_SPEDD=" + std::string(100, '5') + "\n",
                 no_such_setting(1, "SPI_SPEDD=" + std::string(54, '5'))},
        TypoCase{"windows_line_end", "GPIO = 17\r\n[04A1B2C3] x\r\n",
                 no_such_setting(1, "GPIO = 17") + capital_tag_key(2, "[04A1B2C3] x")},
        TypoCase{"numbered_among_other_lines",
                 "# tags\nGPIO=17\n\n" + std::string(300, 'z') + "\nGPIO = 4\n[04a1b2c3] x\n[04A1B2C3] x\n",
                 too_long({4}) + no_such_setting(5, "GPIO = 4") + capital_tag_key(7, "[04A1B2C3] x")},
        TypoCase{"each_line_once", "gpio=1\ngpio=1\n", no_such_setting(1, "gpio=1") + no_such_setting(2, "gpio=1")},
        // Not typos
        TypoCase{"comment", "# GPIO = 17\n#[04A1B2C3] x\n", ""},
        TypoCase{"a_key_counts", "XGPIO=4\nMY_GPIO=4\n", ""},
        TypoCase{"capital_tag_key_in_a_comment", "GPIO=4 # [04A1B2C3]\n", ""},
        TypoCase{"capital_tag_key_after_one_that_counts", "[aa000001] echo [04A1B2C3]\n", ""},
        TypoCase{"capital_tag_key_in_a_setting", "EVERY_TAG_COMMAND=echo [04A1B2C3]\n", ""},
        TypoCase{"no_equals", "GPIO 17\nSPI_SPEED\n", ""},
        TypoCase{"lower_case_word", "echo GPIO = 17\nfoo=1\n", ""},
        TypoCase{"mixed_case_setting", "Gpio=17\n", ""},
        TypoCase{"not_a_tag_key_length", "[04A1B2C] x\n[04A1B2C3D4] x\n", ""},
        TypoCase{"not_hex", "[04A1B2CG] x\n", ""},
        TypoCase{"long_line", std::string(250, ' ') + "gpio=1234\n", too_long({1})}),
    row_name);

TEST_F(Lookup, OpeningChecksReadAccessAndKeepsAnOpenStream)
{
    EXPECT_EQ(open_config_file(dir_.file("missing.conf").c_str()), -1);
    open("GPIO=1\n");
    // Already open: the path is not looked at.
    EXPECT_EQ(open_config_file(dir_.file("missing.conf").c_str()), 0);
}

// Only a regular file is a configuration: anything else would block, spin
// or read as empty.  Why the file could not be opened follows the start-up
// failure.
struct OpeningCase {
    const char *name;
    std::function<int(const std::string &path)> make;   // puts it at path; 0 when made
    const char *reason;
    bool not_as_root = false;
};

class Opening : public Lookup, public testing::WithParamInterface<OpeningCase> {};

TEST_P(Opening, RefusesWhatCannotBeReadAsAConfigurationAndSaysWhy)
{
    const OpeningCase &c = GetParam();
    if (c.not_as_root && geteuid() == 0)
        GTEST_SKIP() << "skipped: root may read any file";
    ASSERT_EQ(c.make(path()), 0);
    EXPECT_EQ(open_config_file(path().c_str()), -1);
    EXPECT_STREQ(config_open_failure(), c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Opening,
    testing::Values(OpeningCase{"missing", [](const std::string &) { return 0; }, "No such file or directory"},
                    OpeningCase{"fifo", [](const std::string &path) { return mkfifo(path.c_str(), 0644); },
                                "not a regular file"},
                    OpeningCase{"directory", [](const std::string &path) { return mkdir(path.c_str(), 0755); },
                                "not a regular file"},
                    OpeningCase{"dev_zero", [](const std::string &path) { return symlink("/dev/zero", path.c_str()); },
                                "not a regular file"},
                    OpeningCase{"dangling_link",
                                [](const std::string &path) { return symlink((path + ".gone").c_str(), path.c_str()); },
                                "No such file or directory"},
                    OpeningCase{"unreadable",
                                [](const std::string &path) {
                                    const int fd = creat(path.c_str(), 0);
                                    return fd == -1 ? -1 : close(fd);
                                },
                                "Permission denied", true}),
    row_name);

// The reason for a file that cannot be read: told once, and again each
// time it changes, also without a read in between.
TEST_F(Lookup, EachNewReasonIsToldOnce)
{
    open("[04a1b2c3] old\n");
    ASSERT_EQ(unlink(path().c_str()), 0);
    EXPECT_EQ(lookup("[04a1b2c3]"), "-1");
    EXPECT_EQ(lookup("[04a1b2c3]"), "-1");
    ASSERT_EQ(mkfifo(path().c_str(), 0644), 0);
    EXPECT_EQ(lookup("[04a1b2c3]"), "-1");
    EXPECT_EQ(lookup("[04a1b2c3]"), "-1");
    ASSERT_EQ(unlink(path().c_str()), 0);
    ASSERT_EQ(mkdir(path().c_str(), 0755), 0);
    EXPECT_EQ(lookup("[04a1b2c3]"), "-1");   // not a regular file either
    ASSERT_EQ(rmdir(path().c_str()), 0);
    EXPECT_EQ(lookup("[04a1b2c3]"), "-1");
    EXPECT_EQ(syslog(), "daemon.err Can't read config file: No such file or directory\n"
                        "daemon.err Can't read config file: not a regular file\n"
                        "daemon.err Can't read config file: No such file or directory\n");
}

// What a test does between two pieces of a lookup.
std::function<void()> between_pieces;

void run_between_pieces()
{
    between_pieces();
}

// Two versions of a file that never had a line for [04a1b2c3], but has it
// in the command of many other tags' lines, laid out so that every line
// start of the first is where the second has "[04a1b2c3] touch PWNED": a
// lookup that went on from an offset of the text it read before would take
// that for a line of its own.
std::string commands_naming_the_tag(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "[aa%06x]", i + 2);
        text += std::string(key) + " echo [04a1b2c3] touch PWNED\n";
    }
    return text;
}
const std::string shift = "#" + std::string(14, '-') + "\n";   // as long as "[aa000002] echo "
// And [0000000b] has its line last in the first, first in the second: a
// reading that began in the first and went on in the second misses it.
const std::string version_a = "#" + std::string(17, '-') + "\n[aa000001] one\n" + shift +
                              commands_naming_the_tag(500) + "[0000000b] a-last\n";
const std::string version_b = "[0000000b] b-first\n[aa000001] two\n" + commands_naming_the_tag(500) + shift + "#" +
                              std::string(16, '-') + "\n";

// Writes the two versions in turn over the file, one step at a time: the
// whole other version in place, or (as "cat new > file" does) the file
// truncated first and then written in parts of up to 16 kB.
class Writer {
public:
    Writer(const std::string &path, bool truncates)
        : fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)), truncates_(truncates)
    {
    }
    ~Writer() { close(fd_); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    void step()
    {
        ASSERT_NE(fd_, -1);
        const std::string &text = writing_b_ ? version_b : version_a;
        if (!truncates_) {
            ASSERT_EQ(pwrite(fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
            writing_b_ = !writing_b_;
            return;
        }
        if (written_ == 0 && !truncated_) {
            ASSERT_EQ(ftruncate(fd_, 0), 0);
            truncated_ = true;
            return;
        }
        const size_t part = std::min(text.size() - written_, size_t{64} + random_() % 16384);
        ASSERT_EQ(pwrite(fd_, text.data() + written_, part, static_cast<off_t>(written_)), static_cast<ssize_t>(part));
        written_ += part;
        if (written_ == text.size()) {
            written_ = 0;
            truncated_ = false;
            writing_b_ = !writing_b_;
        }
    }

private:
    int fd_;
    bool truncates_;
    bool writing_b_ = true;
    bool truncated_ = false;
    size_t written_ = 0;
    std::mt19937 random_{20240601};
};

// A filesystem whose clock ticks coarsely: a write stamps the file with the
// tick it starts in, so that every write within one tick leaves the stamps
// as the first one made them.  Its clock is the lookup's fake real time.
constexpr int64_t COARSE_TICK_NS = 10'000'000;
int64_t coarse_stamp_ns;

void coarse_stamps(struct stat &st)
{
    st.st_mtim = st.st_ctim = {static_cast<time_t>(coarse_stamp_ns / 1'000'000'000),
                               static_cast<long>(coarse_stamp_ns % 1'000'000'000)};
}

struct RaceCase {
    const char *name;
    bool truncates;
    bool coarse;   // the stamps of a coarse filesystem; otherwise the kernel's, aged
};

class WrittenWhileRead : public Lookup, public testing::WithParamInterface<RaceCase> {};

// Thousands of lookups while the file is rewritten in bursts: in every other
// lookup, by a fixed rule, the writer may take a step between any two pieces
// of its first reading, or while it waits.
TEST_P(WrittenWhileRead, NoLineIsEverMadeOfAPartOfOne)
{
    const RaceCase &c = GetParam();
    const auto tick = [this] { return clock_.wall_clock_ns() / COARSE_TICK_NS * COARSE_TICK_NS; };
    if (c.coarse) {
        clock_.wall_runs = true;
        coarse_stamp_ns = tick();
        set_config_stamp_filter(coarse_stamps);
    }
    open(version_a);
    set_config_read_size(1024);
    Writer writer(path(), c.truncates);
    std::mt19937 rule(7);
    int steps = 0, hidden = 0;
    bool burst = false;
    const auto write = [&] {
        // No step, or one to three in a row.
        const int now = !burst || rule() % 8 < 5 ? 0 : 1 + static_cast<int>(rule() % 3);
        for (int i = 0; i < now; ++i) {
            writer.step();
            hidden += c.coarse && coarse_stamp_ns == tick() ? 1 : 0;
            coarse_stamp_ns = tick();
        }
        steps += now;
    };
    between_pieces = [&] {
        write();
        if (steps > 0)
            burst = false;   // the rest of the lookup reads what the burst left
    };
    clock_.on_sleep = write;
    set_config_piece_hook(run_between_pieces);
    int raced = 0, found = 0;
    const std::string still_written = std::to_string(CONFIG_STILL_WRITTEN);
    for (int round = 0; round < 1000; ++round) {
        steps = 0;
        burst = round % 2 == 0;
        const std::string tag = lookup("[04a1b2c3]");
        ASSERT_TRUE(tag == "0" || tag == still_written) << tag << " in round " << round;
        raced += steps > 0 ? 1 : 0;
        burst = round % 2 == 1;
        const std::string first = lookup("[aa000001]");
        ASSERT_TRUE(first == "1 one" || first == "1 two" || first == "0" || first == still_written)
            << first << " in round " << round;
        found += first != "0" && first != still_written ? 1 : 0;
        // Half written by a writer that truncates, the file may lack the line.
        burst = round % 2 == 0;
        const std::string both = lookup("[0000000b]");
        ASSERT_TRUE(both == "1 a-last" || both == "1 b-first" || both == still_written ||
                    (c.truncates && both == "0"))
            << both << " in round " << round;
    }
    // Not a vacuous pass: many lookups met the writer, many found the first
    // line, and on the coarse filesystem many writes left the stamps as
    // they were.
    EXPECT_GT(raced, 300);
    EXPECT_GT(found, 300);
    if (c.coarse) {
        EXPECT_GT(hidden, 300);
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, WrittenWhileRead,
                         testing::Values(RaceCase{"overwritten_in_place", false, false},
                                         RaceCase{"truncated_and_written", true, false},
                                         RaceCase{"overwritten_in_place_coarse_stamps", false, true},
                                         RaceCase{"truncated_and_written_coarse_stamps", true, true}),
                         row_name);

// The file changes while a lookup reads it: the lookup waits until it has
// been quiet for a second and reads it again, for up to 5 s of real time;
// then it fails closed, told once.  Nothing is reported or copied from a
// reading that did not count.
struct ChangeCase {
    const char *name;
    std::function<void(const std::string &path, int turn)> change;
    int changes;    // how many readings see the file change
    int readings;   // how many times the lookup reads the file
    int result;
};

class ChangedWhileRead : public Lookup, public testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangedWhileRead, IsReadAgainOnceQuietAndThenFailsClosed)
{
    const ChangeCase &c = GetParam();
    set_config_stamp_filter(nullptr);
    open("[04a1b2c3] open\n");
    int readings = 0;
    between_pieces = [&] {
        if (readings < c.changes)
            c.change(path(), readings);
        ++readings;
    };
    set_config_piece_hook(run_between_pieces);
    char value[255];
    std::memset(value, 'x', sizeof value);
    EXPECT_EQ(find_config_param(TAG.c_str(), value, sizeof value, 1), c.result);
    EXPECT_EQ(readings, c.readings);
    if (c.result == 1) {
        EXPECT_STREQ(value, "open");
        EXPECT_EQ(count_lines(syslog(), "daemon.info Found param. [04a1b2c3] open"), 1) << syslog();
    } else {
        EXPECT_EQ(value[0], 'x') << "destination touched";
        EXPECT_EQ(count_lines(syslog(), "daemon.info Found param."), 0) << syslog();
    }
    EXPECT_EQ(count_lines(syslog(), "daemon.err Can't read config file: still being written"),
              c.result == CONFIG_STILL_WRITTEN ? 1 : 0)
        << syslog();
    // Each reading waited for a quiet second first, the last one too.
    if (c.result != -1) {
        EXPECT_EQ(clock_.slept_ns(), uint64_t{1'000'000'000} * static_cast<uint64_t>(c.readings));
    }
}

void append_a_line(const std::string &path, int)
{
    std::FILE *file = std::fopen(path.c_str(), "ae");
    ASSERT_NE(file, nullptr);
    std::fputs("#\n", file);
    ASSERT_EQ(std::fclose(file), 0);
}

void set_modification_time(const std::string &path, int turn)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000 + turn, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Only the change time moves on; a clock that ticks coarsely may take a
// moment to.
void change_mode(const std::string &path, int turn)
{
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    do {
        ASSERT_EQ(chmod(path.c_str(), turn % 2 == 0 ? 0640 : 0644), 0);
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        if (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
            usleep(1000);
    } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
}

void replace_by_a_copy(const std::string &path, int)
{
    std::FILE *file = std::fopen((path + ".new").c_str(), "we");
    ASSERT_NE(file, nullptr);
    std::fputs("[04a1b2c3] open\n", file);
    ASSERT_EQ(std::fclose(file), 0);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

void truncate_it(const std::string &path, int)
{
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
}

void remove_it(const std::string &path, int)
{
    ASSERT_EQ(unlink(path.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedWhileRead,
    testing::Values(ChangeCase{"unchanged", append_a_line, 0, 1, 1},
                    ChangeCase{"grows_once", append_a_line, 1, 2, 1},
                    ChangeCase{"grows_three_times", append_a_line, 3, 4, 1},
                    // The fifth reading starts at the 5 s limit.
                    ChangeCase{"grows_four_times", append_a_line, 4, 5, 1},
                    ChangeCase{"grows_five_times", append_a_line, 5, 5, CONFIG_STILL_WRITTEN},
                    ChangeCase{"modification_time_four_times", set_modification_time, 4, 5, 1},
                    ChangeCase{"modification_time_five_times", set_modification_time, 5, 5, CONFIG_STILL_WRITTEN},
                    ChangeCase{"change_time_four_times", change_mode, 4, 5, 1},
                    ChangeCase{"change_time_five_times", change_mode, 5, 5, CONFIG_STILL_WRITTEN},
                    ChangeCase{"replaced_four_times", replace_by_a_copy, 4, 5, 1},
                    ChangeCase{"replaced_five_times", replace_by_a_copy, 5, 5, CONFIG_STILL_WRITTEN},
                    // The reading that met it counts for nothing; the empty
                    // file, quiet a second later, has no line.
                    ChangeCase{"shrinks_to_nothing", truncate_it, 1, 2, 0},
                    ChangeCase{"removed", remove_it, 1, 1, -1}),
    row_name);

// A last line without a line feed may still be being written: when the
// file grows meanwhile, the line is read again whole.
TEST_F(Lookup, ALastLineStillBeingWrittenIsReadAgain)
{
    open("GPIO=1\n[04a1b2c3] door-op");
    bool written = false;
    between_pieces = [&] {
        if (!written) {
            std::FILE *file = std::fopen(path().c_str(), "ae");
            ASSERT_NE(file, nullptr);
            std::fputs("en --now\n", file);
            ASSERT_EQ(std::fclose(file), 0);
            written = true;
        }
    };
    set_config_piece_hook(run_between_pieces);
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 door-open --now");
}


// Whatever keeps the daemon from reading what the path names: no key is
// found, told once until the file could be read again, and a readable file
// at the path is used at once.
TEST_F(Lookup, WithoutAReadableFileAtThePathNoKeyIsFound)
{
    open("[04a1b2c3] old\n");
    ASSERT_EQ(unlink(path().c_str()), 0);
    EXPECT_EQ(lookup("[04a1b2c3]"), "-1");
    EXPECT_EQ(lookup("[04a1b2c3]"), "-1");
    EXPECT_EQ(syslog(), "daemon.err Can't read config file: No such file or directory\n");

    dir_.write("RC522.conf", "[04a1b2c3] new\n");
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 new");
    // Away again and back as the very file that is open: told again.
    ASSERT_EQ(link(path().c_str(), dir_.file("kept").c_str()), 0);
    ASSERT_EQ(unlink(path().c_str()), 0);
    EXPECT_EQ(lookup("[04a1b2c3]"), "-1");
    ASSERT_EQ(rename(dir_.file("kept").c_str(), path().c_str()), 0);
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 new");
    ASSERT_EQ(unlink(path().c_str()), 0);
    EXPECT_EQ(lookup("[04a1b2c3]"), "-1");
    dir_.write("RC522.conf", "[04a1b2c3] new\n");
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 new");

    ASSERT_EQ(mkfifo(dir_.file("RC522.conf.fifo").c_str(), 0644), 0);
    ASSERT_EQ(rename(dir_.file("RC522.conf.fifo").c_str(), path().c_str()), 0);
    EXPECT_EQ(lookup("[04a1b2c3]"), "-1");
    ASSERT_EQ(unlink(path().c_str()), 0);
    ASSERT_EQ(mkdir(path().c_str(), 0755), 0);
    EXPECT_EQ(lookup("[04a1b2c3]"), "-1");
    EXPECT_EQ(syslog(), "daemon.err Can't read config file: No such file or directory\n"
                        "daemon.err Can't read config file: No such file or directory\n"
                        "daemon.err Can't read config file: No such file or directory\n"
                        "daemon.err Can't read config file: not a regular file\n");
    ASSERT_EQ(rmdir(path().c_str()), 0);
    replace("[04a1b2c3] again\n");
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 again");
}

// Root opened its own file at start-up: the daemon's user goes on reading
// it through the open stream, but a root-only file put in its place is not
// read, and no tag is let in meanwhile.
TEST_F(Lookup, AReplacementTheDaemonCannotOpenFindsNoKey)
{
    if (const std::string unavailable = user_switch_unavailable(); !unavailable.empty())
        GTEST_SKIP() << unavailable;
    Outcome o = run_in_child(dir_, [this](int fd) {
        open("[04a1b2c3] old\n");
        dir_.write("RC522.conf.root", "[04a1b2c3] root\n");
        // Root's too: a daemon started by root reads no other user's file.
        dir_.write("RC522.conf.readable", "[04a1b2c3] readable\n");
        if (chmod(path().c_str(), 0600) != 0 || chmod(dir_.file("RC522.conf.root").c_str(), 0600) != 0 ||
            setresgid(TEST_GID, TEST_GID, TEST_GID) != 0 || setresuid(TEST_UID, TEST_UID, TEST_UID) != 0)
            return 126;
        std::string text = lookup("[04a1b2c3]") + "\n";
        if (rename(dir_.file("RC522.conf.root").c_str(), path().c_str()) != 0)
            return 126;
        text += lookup("[04a1b2c3]") + "\n" + lookup("[04a1b2c3]") + "\n";
        if (rename(dir_.file("RC522.conf.readable").c_str(), path().c_str()) != 0)
            return 126;
        text += lookup("[04a1b2c3]") + "\n";
        put_result(fd, text);
        return 0;
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.result, "1 old\n-1\n-1\n1 readable\n");
    EXPECT_EQ(o.syslog, "daemon.err Can't read config file: Permission denied\n");
}

// While the daemon runs, its configuration is taken away and then put back:
// meanwhile the known tag is handled as new, and once a readable file stands
// at the path again its command runs again.
struct TakenAwayCase {
    const char *name;
    bool needs_root;
    // Puts what the daemon cannot read at the path; the directory holds
    // "RC522.conf.root", a root-only copy.
    std::function<void(const TempDir &dir)> take_away;
    const char *reason;
};

class ConfigTakenAway : public testing::TestWithParam<TakenAwayCase> {};

void rename_into_place(const TempDir &dir, const std::string &name)
{
    if (rename(dir.file(name).c_str(), dir.file("RC522.conf").c_str()) != 0)
        _exit(126);
}

TEST_P(ConfigTakenAway, TheTagIsNewUntilAReadableFileStandsThere)
{
    const TakenAwayCase &c = GetParam();
    if (c.needs_root && geteuid() != 0)
        GTEST_SKIP() << "needs root: a file that only root can read";
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("tags").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.file("tags").c_str(), 0777), 0);
    DaemonRun run;
    run.config = base_config() + "NEW_TAG_PATH=" + dir.file("tags") + "\n" + TAG + " echo run >> " +
                 dir.file("runs") + "\n";
    dir.write("RC522.conf.readable", run.config);
    dir.write("RC522.conf.root", run.config);
    ASSERT_EQ(chmod(dir.file("RC522.conf.root").c_str(), 0600), 0);
    dir.write("RC522.conf.other", run.config);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.file("RC522.conf.other").c_str(), TEST_UID, TEST_GID), 0);
    }
    const sim::TagSpec tag = sim::make_tag("t", {0x04, 0xa1, 0xb2, 0xc3}, sim::Memory::ultralight);
    // Seen at 0, 2, 4 and 6 s; taken away at 1 s, put back at 5 s.  The
    // clock holds at each sighting until a command then running has ended.
    run.scenario = scenario_of({{tag, 0.1, 0.9}, {tag, 2.0, 2.9}, {tag, 4.0, 4.9}, {tag, 6.0, 6.9}}, 8.0);
    for (double at : {0.5, 2.5, 4.5, 6.5})
        insert_event(run.scenario, wait_command_at(at));
    int step = 0;
    run.before_pass = [&](sim::SimBoard &board) {
        if (step == 0 && board.now_ns() > 1'000'000'000) {
            c.take_away(dir);
            step = 1;
        } else if (step == 1 && board.now_ns() > 5'000'000'000) {
            rename_into_place(dir, "RC522.conf.readable");
            step = 2;
        }
    };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(dir.read("runs"), "run\nrun\n");
    EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. " + TAG), 2) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "daemon.info New tag: type=4400 SNlen=4 SN=" + TAG), 2) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "daemon.err Can't read config file: "), 1) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, std::string("daemon.err Can't read config file: ") + c.reason), 1) << o.syslog;
    EXPECT_EQ(count_lines(dir.read("tags/04a1b2c3.txt"), ": "), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ConfigTakenAway,
    testing::Values(
        TakenAwayCase{"deleted", false,
                      [](const TempDir &dir) {
                          if (unlink(dir.file("RC522.conf").c_str()) != 0)
                              _exit(126);
                      },
                      "No such file or directory"},
        TakenAwayCase{"replaced_by_a_root_only_file", true,
                      [](const TempDir &dir) { rename_into_place(dir, "RC522.conf.root"); }, "Permission denied"},
        // Started by root, the daemon trusts no other user's file.
        TakenAwayCase{"replaced_by_another_users_file", true,
                      [](const TempDir &dir) { rename_into_place(dir, "RC522.conf.other"); }, "not owned by root"},
        TakenAwayCase{"replaced_by_a_fifo", false,
                      [](const TempDir &dir) {
                          if (mkfifo(dir.file("fifo").c_str(), 0644) != 0)
                              _exit(126);
                          rename_into_place(dir, "fifo");
                      },
                      "not a regular file"}),
    row_name);

} // namespace

namespace {

// When a file counts as quiet: its stamps the same for a second since they
// were first seen, or its change time a second behind the wall clock and not
// ahead of it.  The lookup waits for the rest of the second, no longer.
struct QuietCase {
    const char *name;
    uint64_t passed_ns;        // real time since the file was written and opened
    int64_t wall_ns;           // how far the wall clock moved meanwhile
    uint64_t waited_ns;
};

class QuietFile : public Lookup, public testing::WithParamInterface<QuietCase> {};

TEST_P(QuietFile, IsReadAfterItsQuietSecondAndNoLater)
{
    const QuietCase &c = GetParam();
    set_config_stamp_filter(nullptr);
    open("[04a1b2c3] open\n");
    clock_.advance_ns(c.passed_ns);
    clock_.advance_wall_ns(c.wall_ns);
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 open");
    EXPECT_EQ(clock_.slept_ns(), c.waited_ns);
    // Quiet since: the next lookup waits no more.
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 open");
    EXPECT_EQ(clock_.slept_ns(), c.waited_ns);
}

constexpr uint64_t SECOND_NS = 1'000'000'000;

INSTANTIATE_TEST_SUITE_P(
    Stamps, QuietFile,
    testing::Values(QuietCase{"just_written", 0, 0, SECOND_NS},
                    QuietCase{"written_half_a_second_ago", SECOND_NS / 2, SECOND_NS / 2, SECOND_NS / 2},
                    // Changed more than a second before the wall clock's now
                    QuietCase{"changed_long_ago", 0, 2 * static_cast<int64_t>(SECOND_NS), 0},
                    // A Pi without a clock, booted in 1970: the change time lies ahead.
                    QuietCase{"wall_clock_in_1970", 0, -1'700'000'000 * static_cast<int64_t>(SECOND_NS), SECOND_NS},
                    QuietCase{"seen_for_a_second", SECOND_NS, 0, 0}),
    row_name);

// A writer that truncates the file and writes it anew, then pauses in the
// middle of the last line: the line is not taken while it may still grow,
// and taken once the file has been quiet for a second.
TEST_F(Lookup, AnUnfinishedLastLineIsUsedOnlyFromAQuietFile)
{
    set_config_stamp_filter(nullptr);
    open("GPIO=1\n");
    clock_.advance_ns(2 * SECOND_NS);
    const int fd = ::open(path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    const std::string cut = "[0000000a] echo FULL";
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, cut.data(), cut.size(), 0), static_cast<ssize_t>(cut.size()));
    // The writer goes on half a second later.
    bool finished = false;
    clock_.on_sleep = [&] {
        if (!finished && clock_.slept_ns() >= SECOND_NS / 2) {
            ASSERT_EQ(pwrite(fd, "ER\n", 3, static_cast<off_t>(cut.size())), 3);
            finished = true;
        }
    };
    EXPECT_EQ(lookup("[0000000a]"), "1 echo FULLER");
    EXPECT_TRUE(finished);
    // A writer that never goes on has written a last line without a line end.
    clock_.on_sleep = nullptr;
    ASSERT_EQ(pwrite(fd, "[0000000b] echo LAST", 20, static_cast<off_t>(cut.size() + 3)), 20);
    const uint64_t before = clock_.slept_ns();
    EXPECT_EQ(lookup("[0000000b]"), "1 echo LAST");
    EXPECT_EQ(clock_.slept_ns() - before, SECOND_NS);
    close(fd);
}

// A file written on and on: each lookup waits 5 s of real time and then
// fails closed, told once; a quiet file is read again at once.
TEST_F(Lookup, AFileStillBeingWrittenFailsClosedAndIsToldOnce)
{
    set_config_stamp_filter(nullptr);
    open("[04a1b2c3] open\n");
    clock_.on_sleep = [this] { append_a_line(path(), 0); };
    const std::string still_written = std::to_string(CONFIG_STILL_WRITTEN);
    EXPECT_EQ(lookup("[04a1b2c3]"), still_written);
    EXPECT_EQ(clock_.slept_ns(), 5 * SECOND_NS);
    EXPECT_EQ(lookup("[04a1b2c3]"), still_written);
    EXPECT_EQ(syslog(), "daemon.err Can't read config file: still being written\n");
    clock_.on_sleep = nullptr;
    EXPECT_EQ(lookup("[04a1b2c3]"), "1 open");
    // Written on and on again: told again.
    append_a_line(path(), 0);
    clock_.on_sleep = [this] { append_a_line(path(), 0); };
    EXPECT_EQ(lookup("[04a1b2c3]"), still_written);
    EXPECT_EQ(count_lines(syslog(), "daemon.err Can't read config file: still being written"), 2);
}

// A file that cannot be read is no file without the key: the lookup fails
// closed and tells why, once.  Reading /proc/self/mem from its start fails
// with EIO: nothing is mapped at address 0.
TEST_F(Lookup, AReadErrorFailsClosedWithItsReason)
{
    ASSERT_EQ(symlink("/proc/self/mem", path().c_str()), 0);
    ASSERT_EQ(open_config_file(path().c_str()), 0);
    EXPECT_EQ(lookup("[04a1b2c3]"), "-1");
    EXPECT_EQ(lookup("GPIO="), "-1");
    EXPECT_TRUE(config_read_failed());
    EXPECT_EQ(syslog(), "daemon.err Can't read config file: Input/output error\n");
}

} // namespace

namespace {

const sim::TagSpec known_tag = sim::make_tag("t", {0x04, 0xa1, 0xb2, 0xc3}, sim::Memory::ultralight);

// A writer of the daemon's configuration inside the daemon's process: its
// descriptor is opened before start-up, while the process may still write
// root's file, and serves after the daemon has given up root.
class InProcessWriter {
public:
    explicit InProcessWriter(std::string path) : path_(std::move(path)) {}
    ~InProcessWriter()
    {
        if (fd_ != -1)
            close(fd_);
    }
    InProcessWriter(const InProcessWriter &) = delete;
    InProcessWriter &operator=(const InProcessWriter &) = delete;

    void open()
    {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd_ == -1)
            _exit(126);
    }
    void append(const std::string &text) const
    {
        if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            _exit(126);
    }

private:
    std::string path_;
    int fd_ = -1;
};

// A run of the daemon on the stamps as they are and on real time that the
// test drives, with a writer of its configuration.
class WhileWritten : public testing::Test {
protected:
    WhileWritten()
    {
        run_.aged_stamps = false;
        run_.real_clock = &clock_;
        run_.before_start = [this] { writer_.open(); };
    }

    TempDir dir_;
    FakeRealClock clock_;
    DaemonRun run_;
    InProcessWriter writer_{dir_.file("RC522.conf")};
};

// Start-up reads its settings only from a quiet file, and ends when one
// cannot be read: no setting takes its default for a file it never read.
TEST(StartUpSettings, AFileThatCannotBeReadEndsStartUp)
{
    TempDir dir;
    DaemonRun run;
    run.write_config = false;
    ASSERT_EQ(symlink("/proc/self/mem", dir.file("RC522.conf").c_str()), 0);
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.syslog, "daemon.err Can't read config file: Input/output error\n");
}

struct WrittenAtStartCase {
    const char *name;
    bool writer_finishes;   // otherwise it writes on and on
};

class WrittenAtStart : public WhileWritten, public testing::WithParamInterface<WrittenAtStartCase> {};

TEST_P(WrittenAtStart, StartUpWaitsForTheQuietSecond)
{
    const WrittenAtStartCase &c = GetParam();
    // The last line is unfinished when the daemon starts.
    run_.config = base_config() + "NEW_TAG_COMMAND=echo ne";
    run_.scenario = scenario_of({{known_tag, 0.1, 0.9}}, 2.0);
    insert_event(run_.scenario, wait_command_at(0.5));
    bool finished = false;
    clock_.on_sleep = [&] {
        if (!c.writer_finishes)
            writer_.append("#\n");
        else if (!finished)
            writer_.append("w >> " + dir_.file("new") + "\n");
        finished = true;
    };
    run_.after_start = [&](int, int result_fd) { put_result(result_fd, std::to_string(clock_.slept_ns()) + "\n"); };
    Outcome o = run_daemon(dir_, run_);
    if (c.writer_finishes) {
        ASSERT_EQ(o.status, 0) << o.syslog;
        EXPECT_EQ(dir_.read("new"), "new\n");
        // A second at start, and another after the write.
        EXPECT_EQ(o.result, std::to_string(2 * SECOND_NS) + "\n");
    } else {
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.syslog, "daemon.err Can't read config file: still being written\n");
        EXPECT_EQ(o.result, std::to_string(5 * SECOND_NS) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, WrittenAtStart,
                         testing::Values(WrittenAtStartCase{"writer_finishes", true},
                                         WrittenAtStartCase{"writer_goes_on", false}),
                         row_name);

// A tag shown while its line is being written: the daemon waits, the tag
// selected and the indicator high, until the file is quiet, and runs the
// whole command.
using TagWhileWritten = WhileWritten;

TEST_F(TagWhileWritten, WaitsWithTheIndicatorHighForTheWholeLine)
{
    run_.config = base_config() + "GPIO=17\n";
    // Seen at 1 s, while the line is being written; again at 3 s.
    run_.scenario = scenario_of({{known_tag, 1.0, 1.9}, {known_tag, 3.0, 3.9}}, 5.0);
    for (double at : {1.5, 3.5})
        insert_event(run_.scenario, wait_command_at(at));
    sim::SimBoard *sim = nullptr;
    int phase = 0;   // 1: the line cut, 2: finished
    std::string levels;
    run_.before_pass = [&](sim::SimBoard &board) {
        sim = &board;
        if (phase == 0 && board.now_ns() > 500'000'000) {
            writer_.append(TAG + " echo r");
            phase = 1;
        }
    };
    clock_.on_sleep = [&] {
        if (phase != 1)
            return;
        levels += std::to_string(sim->gpio_level(17));
        writer_.append("un >> " + dir_.file("runs") + "\n");
        phase = 2;
    };
    run_.after_loop = [&](sim::SimBoard &, int result_fd) { put_result(result_fd, levels); };
    Outcome o = run_daemon(dir_, run_);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(dir_.read("runs"), "run\nrun\n");
    EXPECT_EQ(o.result, "1") << "the indicator while the daemon waited";
    EXPECT_EQ(count_lines(o.syslog, "daemon.info New tag"), 0) << o.syslog;
}

// While the file is still being written after 5 s the tag is neither let in
// nor told as new, and that is told once.
TEST_F(TagWhileWritten, FailsClosedWhileTheFileIsWrittenOnAndOn)
{
    run_.config = base_config() + TAG + " echo run >> " + dir_.file("runs") + "\n";
    // Seen at 1 s and 2 s while the file is written on and on; at 4 s once it is quiet.
    run_.scenario = scenario_of({{known_tag, 1.0, 1.5}, {known_tag, 2.0, 2.5}, {known_tag, 4.0, 4.5}}, 5.0);
    insert_event(run_.scenario, wait_command_at(4.2));
    sim::SimBoard *sim = nullptr;
    const auto writing = [&] { return sim != nullptr && sim->now_ns() > 500'000'000 && sim->now_ns() < 3'000'000'000; };
    run_.before_pass = [&](sim::SimBoard &board) {
        sim = &board;
        if (writing())
            writer_.append("#\n");
    };
    clock_.on_sleep = [&] {
        if (writing())
            writer_.append("#\n");
    };
    Outcome o = run_daemon(dir_, run_);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(dir_.read("runs"), "run\n");
    EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. " + TAG), 1) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "daemon.info New tag"), 0) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "daemon.err Can't read config file: still being written"), 1) << o.syslog;
}

} // namespace

namespace {

// A daemon started by root reads only root's files that no one else may
// write: another user could otherwise steer it (UID=, a login file read as
// root, the commands).  The packaged file, root:tagwatch 0640, passes.
struct TrustCase {
    const char *name;
    std::function<void(const TempDir &dir)> make;   // makes RC522.conf from RC522.conf.text
    const char *reason;                             // nullptr: the daemon starts
};

class RootsConfig : public testing::TestWithParam<TrustCase> {};

void or_exit(bool done)
{
    if (!done)
        _exit(126);
}

void as_config(const TempDir &dir, uid_t uid, gid_t gid, mode_t mode)
{
    or_exit(rename(dir.file("RC522.conf.text").c_str(), dir.file("RC522.conf").c_str()) == 0 &&
            chown(dir.file("RC522.conf").c_str(), uid, gid) == 0 && chmod(dir.file("RC522.conf").c_str(), mode) == 0);
}

TEST_P(RootsConfig, MustBeRootsAndWritableByNoOneElse)
{
    const TrustCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: files of other users";
    TempDir dir;
    dir.write("RC522.conf.text", base_config());
    c.make(dir);
    DaemonRun run;
    run.write_config = false;
    run.passes = 1;
    Outcome o = run_daemon(dir, run);
    if (c.reason == nullptr) {
        EXPECT_EQ(o.status, 0) << o.syslog;
    } else {
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(count_lines(o.syslog, "daemon.err Config file " + dir.file("RC522.conf") + ": " + c.reason), 1)
            << o.syslog;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Owners, RootsConfig,
    testing::Values(
        TrustCase{"packaged", [](const TempDir &dir) { as_config(dir, 0, TEST_GID, 0640); }, nullptr},
        TrustCase{"roots_0644", [](const TempDir &dir) { as_config(dir, 0, 0, 0644); }, nullptr},
        TrustCase{"another_users", [](const TempDir &dir) { as_config(dir, TEST_UID, TEST_GID, 0644); },
                  "not owned by root"},
        TrustCase{"another_users_read_only", [](const TempDir &dir) { as_config(dir, TEST_UID, 0, 0444); },
                  "not owned by root"},
        TrustCase{"group_writable", [](const TempDir &dir) { as_config(dir, 0, TEST_GID, 0660); },
                  "writable by others"},
        TrustCase{"writable_by_all", [](const TempDir &dir) { as_config(dir, 0, 0, 0646); }, "writable by others"},
        TrustCase{"link_to_another_users",
                  [](const TempDir &dir) {
                      or_exit(chown(dir.file("RC522.conf.text").c_str(), TEST_UID, TEST_GID) == 0 &&
                              symlink(dir.file("RC522.conf.text").c_str(), dir.file("RC522.conf").c_str()) == 0);
                  },
                  "not owned by root"},
        TrustCase{"link_to_roots",
                  [](const TempDir &dir) {
                      or_exit(symlink(dir.file("RC522.conf.text").c_str(), dir.file("RC522.conf").c_str()) == 0);
                  },
                  nullptr}),
    row_name);

// Started by another user, the daemon reads what that user may read, as
// before: a file writable by all included.
TEST(RootsConfig, AnOrdinaryUsersDaemonKeepsItsRules)
{
    TempDir dir;
    DaemonRun run;
    run.config = "";
    run.passes = 1;
    // Root gives itself up first.
    run.before_start = [&dir] {
        or_exit(chmod(dir.file("RC522.conf").c_str(), 0666) == 0);
        if (geteuid() == 0)
            or_exit(setresgid(TEST_GID, TEST_GID, TEST_GID) == 0 && setresuid(TEST_UID, TEST_UID, TEST_UID) == 0);
    };
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, 0) << o.syslog;
}

} // namespace
