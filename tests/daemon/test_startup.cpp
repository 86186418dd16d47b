// Start-up: the command line, each start-up key's values, and the user and
// group the daemon ends up with.

#include "bcm2835_library.h"
#include "daemon_harness.h"
#include "main.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Compared with the whole of standard output, so the tabs and blank lines count as much as the
// words.
const char *const USAGE = "Usage:\ntagwatch [options]\n\nOptions:\n -d\t Debug mode\n\n";

// Pins 0 to 27 are looked at; 27 is also the highest number that the rows of StartupKey expect
// GPIO= to accept.
constexpr uint8_t HEADER_GPIOS = 28;

// Output pins and the SPI clock divider after start-up: "pins N[LH] ... divider D".
void put_bus_state(sim::SimBoard &board, int fd)
{
    // With pin 4 as an output at low level and divider 26 the text is "pins 4L divider 26". Every
    // pin set as an output is listed, so one that start-up switched by mistake shows up as well as
    // the one asked for.
    std::string text = "pins";
    for (uint8_t pin = 0; pin < HEADER_GPIOS; ++pin)
        if (board.gpio_function(pin) == GPIO_FSEL_OUTP)
            text += " " + std::to_string(pin) + (board.gpio_level(pin) ? "H" : "L");
    put_result(fd, text + " divider " + std::to_string(board.clock_divider()));
}

// Runs a daemon with the given lines after base_config() and no passes of the polling loop, so
// that what the test sees comes from start-up. The caller can still change the returned run, as
// several tests do with write_config or after_loop.
DaemonRun start_only(const std::string &config, std::vector<std::string> args = {})
{
    DaemonRun run;
    run.config = base_config() + config;
    run.args = std::move(args);
    run.passes = 0;
    return run;
}

// The debug field matters for rows with status 0 alone; a refused command line is judged by its
// status and output.
struct ArgsCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;
    bool debug;
};

class CommandLine : public testing::TestWithParam<ArgsCase> {};

// A GPIO= value that is refused shows where reports go: standard error in
// debug mode, syslog otherwise.
TEST_P(CommandLine, SetsTheModeOrEndsWithUsage)
{
    const ArgsCase &c = GetParam();
    TempDir dir;
    // The bad value is a probe: it does not stop start-up, so the status still tells whether the
    // command line was accepted, and the place of its report tells the mode.
    Outcome o = run_daemon(dir, start_only("GPIO=abc\n", c.args));
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    // After the usage text there is no mode to check, so the probe's report is not looked for.
    if (c.status != 0)
        return;
    EXPECT_EQ(count_lines(o.err, "Invalid GPIO: abc"), c.debug ? 1 : 0);
    EXPECT_EQ(count_lines(o.syslog, "daemon.err Invalid GPIO: abc"), c.debug ? 0 : 1);
}

// What follows an accepted "-d" is ignored, but a first argument that is not exactly "-d" is
// refused, the empty string included. No argument at all is fine and gives the normal mode.
INSTANTIATE_TEST_SUITE_P(
    Args, CommandLine,
    testing::Values(ArgsCase{"none", {}, 0, "", false}, ArgsCase{"debug", {"-d"}, 0, "Debug mode.\n", true},
                    ArgsCase{"debug_then_more", {"-d", "extra", "more"}, 0, "Debug mode.\n", true},
                    ArgsCase{"double_dash", {"--d"}, 1, USAGE, false},
                    ArgsCase{"upper_case", {"-D"}, 1, USAGE, false}, ArgsCase{"empty", {""}, 1, USAGE, false}),
    row_name);

// The parameter is debug mode: true runs the daemon with "-d".
class MissingConfig : public testing::TestWithParam<bool> {};

TEST_P(MissingConfig, EndsStartUpWithStatus1)
{
    const bool debug_mode = GetParam();
    TempDir dir;
    DaemonRun run = start_only("", debug_mode ? std::vector<std::string>{"-d"} : std::vector<std::string>{});
    // The harness must leave the file out; the text that start_only() put into the run would
    // otherwise be there to be read.
    run.write_config = false;
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, 1);
    // The reason is a second message of its own and names the full path, so the expected text
    // depends on the test's directory.
    const std::string reason = "Config file " + dir.file("RC522.conf") + ": No such file or directory\n";
    if (debug_mode) {
        EXPECT_EQ(o.err, "Can't open config file!\n" + reason);
        EXPECT_EQ(o.syslog, "");
    } else {
        // In syslog each of the two messages carries its own priority, while standard error above
        // has the bare lines.
        EXPECT_EQ(o.syslog, "daemon.err Can't open config file!\ndaemon.err " + reason);
    }
}

INSTANTIATE_TEST_SUITE_P(Startup, MissingConfig, testing::Bool(), mode_name);

// Standard descriptors closed at the start get /dev/null, those open stay
// as they are, and the next file opened takes a number above them.
struct ClosedStreamsCase {
    const char *name;
    // The descriptor numbers to close before the call; an empty list checks that open streams are
    // left alone.
    std::vector<int> closed;
};

class ClosedStreams : public testing::TestWithParam<ClosedStreamsCase> {};

// Names what a descriptor refers to, through its link in /proc/self/fd. readlink() adds no
// terminating zero, so the string is built from the returned length; when the link cannot be read,
// as for a descriptor that is not open, the answer is "closed".
std::string descriptor_target(int fd)
{
    char target[256];
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return length == -1 ? "closed" : std::string(target, static_cast<size_t>(length));
}

TEST_P(ClosedStreams, GetDevNullBeforeAnythingIsOpened)
{
    const ClosedStreamsCase &c = GetParam();
    TempDir dir;
    // The streams are closed in a child process, since the test runner still needs its own. The
    // verdict comes back through fd, as the child's standard output may be one of those closed.
    Outcome o = run_in_child(dir, [&](int fd) {
        std::string expected, seen;
        for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
            const bool closed = std::find(c.closed.begin(), c.closed.end(), stream) != c.closed.end();
            // The target has to be noted before the stream is closed, because the link goes with
            // it. For the row {1, 2} this expects the original target of 0, then /dev/null twice.
            expected += (closed ? std::string("/dev/null") : descriptor_target(stream)) + "\n";
            if (closed)
                close(stream);
        }
        // A failure here becomes status 1, which the test reports apart from a wrong target.
        if (!fill_standard_streams())
            return 1;
        for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream)
            seen += descriptor_target(stream) + "\n";
        // open() hands out the lowest free number, so a gap left among 0 to 2 would be filled here
        // and show as a number not above 2.
        const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
        put_result(fd, seen == expected ? "as expected" : seen + "instead of\n" + expected);
        // Adds nothing when the number is high enough, so that the joined result stays "as
        // expected". With descriptor 1 left free it would end in ", then 1" and fail the
        // comparison.
        put_result(fd, next > STDERR_FILENO ? "" : ", then " + std::to_string(next));
        return 0;
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.result, "as expected");
}

INSTANTIATE_TEST_SUITE_P(Startup, ClosedStreams,
                         testing::Values(ClosedStreamsCase{"none", {}}, ClosedStreamsCase{"input", {0}},
                                         ClosedStreamsCase{"error", {2}},
                                         ClosedStreamsCase{"output_and_error", {1, 2}},
                                         ClosedStreamsCase{"all", {0, 1, 2}}),
                         row_name);

// Most start-up failures in debug mode are looked for on standard error, but this one must reach
// syslog even with "-d".
TEST(Startup, FailedHardwareInitEndsWithStatus1AndIsLoggedInDebugModeToo)
{
    TempDir dir;
    DaemonRun run = start_only("GPIO=27\n", {"-d"});
    run.scenario.init_fails = true;
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(count_lines(o.syslog, "daemon.err Can't init bcm2835!"), 1);
    // Standard error is no terminal in this run, so the message must not be copied there.
    // StartUpOnATerminal has the counterpart, where it is shown.
    EXPECT_EQ(o.err.find("Can't init"), std::string::npos);
}

// What stands at the path is not a regular file: start-up ends at once, as
// for a missing file, rather than blocking on a FIFO, reading /dev/zero for
// ever or reading a directory as an empty file.
struct NotRegularCase {
    const char *name;
    // Puts the object at the path of the config file. The results of mkfifo(), mkdir() and
    // symlink() are passed on as they are, so 0 means made and -1 failed.
    std::function<int(const std::string &path)> make;   // 0 when made
};

class NotARegularFile : public testing::TestWithParam<NotRegularCase> {};

TEST_P(NotARegularFile, EndsStartUpAsAMissingFileDoes)
{
    TempDir dir;
    // Made before the daemon starts, and with write_config off below, so that the harness does not
    // write a config file to the same path.
    ASSERT_EQ(GetParam().make(dir.file("RC522.conf")), 0);
    DaemonRun run = start_only("");
    run.write_config = false;
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, 1);
    // The whole of syslog is compared, so the two messages must be the only ones: start-up may not
    // go on to complain about keys it could not read.
    EXPECT_EQ(o.syslog, "daemon.err Can't open config file!\ndaemon.err Config file " + dir.file("RC522.conf") +
                            ": not a regular file\n");
}

// The last row reaches its device through a symbolic link, so the daemon has to judge what the
// path leads to as well as plain objects such as the FIFO and the directory.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NotARegularFile,
    testing::Values(NotRegularCase{"fifo", [](const std::string &path) { return mkfifo(path.c_str(), 0644); }},
                    NotRegularCase{"directory", [](const std::string &path) { return mkdir(path.c_str(), 0755); }},
                    NotRegularCase{"dev_zero",
                                   [](const std::string &path) { return symlink("/dev/zero", path.c_str()); }}),
    row_name);

// A refused value does not end start-up: rows with an invalid text also give the bus state, which
// shows the default that was kept in its place.
struct KeyCase {
    const char *name;
    std::string config;
    std::string bus;        // what put_bus_state gives
    std::string invalid;    // "Invalid ...:" reported, or empty
};

class StartupKey : public testing::TestWithParam<KeyCase> {};

// The indicator pin is a whole number up to 27; the SPI speed a whole number,
// clamped to 4..125000, or the default of 10 MHz (divider 26).
TEST_P(StartupKey, SetsThePinAndTheSpiClock)
{
    const KeyCase &c = GetParam();
    TempDir dir;
    DaemonRun run = start_only(c.config);
    // Called once start-up has succeeded and the loop, here without passes, is over; its text
    // becomes the result compared below.
    run.after_loop = put_bus_state;
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(o.result, c.bus);
    // Counts refusals of any key first, so that a second complaint about another value fails too;
    // the exact text is looked for after that.
    EXPECT_EQ(count_lines(o.syslog, "daemon.err Invalid"), c.invalid.empty() ? 0 : 1) << o.syslog;
    if (!c.invalid.empty()) {
        EXPECT_EQ(count_lines(o.syslog, "daemon.err " + c.invalid), 1) << o.syslog;
    }
}

// No output pin and the default speed. In the rows with 4, 1000, 5000 and 125000, speed times
// divider is 250000, as 1000 * 250 or 5000 * 50. The default of 10000 would give 25 that way, and
// the expected divider is the next even number, 26.
const std::string NO_PIN = "pins divider 26";

// GPIO=260 guards against a number cut to eight bits, which would turn it into the acceptable pin
// 4. Out of range means refused for a pin but clamped for a speed, so 125001 gives divider 2 like
// 125000, whereas a negative or malformed speed is refused and leaves the default. A key is found
// after other text, as in XGPIO=4, but not with a space before "=", in a comment or within a tag
// line. Of two GPIO= lines the first counts, so only pin 5 becomes an output in that row.
INSTANTIATE_TEST_SUITE_P(
    Values, StartupKey,
    testing::Values(KeyCase{"no_keys", "", NO_PIN, ""}, KeyCase{"gpio_27", "GPIO=27\n", "pins 27L divider 26", ""},
                    KeyCase{"gpio_0", "GPIO=0\n", "pins 0L divider 26", ""},
                    KeyCase{"gpio_28_is_invalid", "GPIO=28\n", NO_PIN, "Invalid GPIO: 28"},
                    KeyCase{"gpio_8_is_spi", "GPIO=8\n", NO_PIN, "Invalid GPIO: 8"},
                    KeyCase{"gpio_11_is_spi", "GPIO=11\n", NO_PIN, "Invalid GPIO: 11"},
                    KeyCase{"gpio_6", "GPIO=6\n", "pins 6L divider 26", ""},
                    KeyCase{"gpio_260_is_invalid", "GPIO=260\n", NO_PIN, "Invalid GPIO: 260"},
                    KeyCase{"gpio_huge_is_invalid", "GPIO=99999999999999999999999\n", NO_PIN,
                            "Invalid GPIO: 99999999999999999999999"},
                    KeyCase{"gpio_negative", "GPIO=-1\n", NO_PIN, "Invalid GPIO: -1"},
                    KeyCase{"gpio_not_a_number", "GPIO=abc\n", NO_PIN, "Invalid GPIO: abc"},
                    KeyCase{"gpio_empty", "GPIO=\n", NO_PIN, "Invalid GPIO: "},
                    KeyCase{"gpio_trailing_letter", "GPIO=4x\n", NO_PIN, "Invalid GPIO: 4x"},
                    KeyCase{"gpio_trimmed", "GPIO=  4  \n", "pins 4L divider 26", ""},
                    KeyCase{"gpio_with_comment", "GPIO=4 # lamp\n", "pins 4L divider 26", ""},
                    KeyCase{"gpio_commented_out", "# GPIO=4\n", NO_PIN, ""},
                    KeyCase{"gpio_after_text", "XGPIO=4\n", "pins 4L divider 26", ""},
                    KeyCase{"gpio_space_before_equals", "GPIO =4\n", NO_PIN, ""},
                    KeyCase{"gpio_first_line_wins", "GPIO=5\nGPIO=6\n", "pins 5L divider 26", ""},
                    KeyCase{"gpio_inside_a_tag_line", "[01020304] echo GPIO=9\nGPIO=6\n", "pins 6L divider 26", ""},
                    KeyCase{"spi_default", "SPI_SPEED=10000\n", NO_PIN, ""},
                    KeyCase{"spi_0_is_4", "SPI_SPEED=0\n", "pins divider 62500", ""},
                    KeyCase{"spi_3_is_4", "SPI_SPEED=3\n", "pins divider 62500", ""},
                    KeyCase{"spi_4", "SPI_SPEED=4\n", "pins divider 62500", ""},
                    KeyCase{"spi_1000", "SPI_SPEED=1000\n", "pins divider 250", ""},
                    KeyCase{"spi_125000", "SPI_SPEED=125000\n", "pins divider 2", ""},
                    KeyCase{"spi_125001_is_125000", "SPI_SPEED=125001\n", "pins divider 2", ""},
                    KeyCase{"spi_huge_is_125000", "SPI_SPEED=99999999999999999999999\n", "pins divider 2", ""},
                    KeyCase{"spi_negative", "SPI_SPEED=-1\n", NO_PIN, "Invalid SPI speed: -1"},
                    KeyCase{"spi_not_a_number", "SPI_SPEED=abc\n", NO_PIN, "Invalid SPI speed: abc"},
                    KeyCase{"spi_empty", "SPI_SPEED=\n", NO_PIN, "Invalid SPI speed: "},
                    KeyCase{"spi_inner_space", "SPI_SPEED=1 000\n", NO_PIN, "Invalid SPI speed: 1 000"},
                    KeyCase{"gpio_and_spi", "GPIO=17\nSPI_SPEED=5000\n", "pins 17L divider 50", ""}),
    row_name);

// Seven keys are set and six must be reported. NEW_TAG_PATH is the exception and must stay out of
// the list.
TEST(Startup, FoundStartUpKeysAreReportedOnceToSyslogInDebugModeToo)
{
    TempDir dir;
    Outcome o = run_daemon(dir, start_only("GPIO=4\nSPI_SPEED=1000\nNEW_TAG_PATH=/tmp\n"
                                           "NEW_TAG_COMMAND=logger new\nEVERY_TAG_COMMAND=logger every\n"
                                           "TAG_REMOVED_COMMAND=logger removed\nTAG_GONE_MS=1500\n",
                                           {"-d"}));
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. GPIO=4"), 1);
    EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. SPI_SPEED=1000"), 1);
    EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. NEW_TAG_COMMAND=logger new"), 1);
    EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. EVERY_TAG_COMMAND=logger every"), 1);
    EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. TAG_REMOVED_COMMAND=logger removed"), 1);
    EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. TAG_GONE_MS=1500"), 1);
    EXPECT_EQ(count_lines(o.syslog, "Found param. NEW_TAG_PATH"), 0);
    // Debug mode would send ordinary notices to standard error; these must not turn up there.
    EXPECT_EQ(o.err.find("Found param."), std::string::npos);
}

struct DumpDirCase {
    const char *name;
    // Replaced by with_dir() at run time, as the directory is not known when the table is written.
    std::string value;      // DIR stands for the test's directory
    int status;
    std::string message;    // the one error reported, DIR as above; empty: none
};

class DumpDir : public testing::TestWithParam<DumpDirCase> {};

// An absolute path of at most 239 characters with the final '/'; the daemon
// tells at once when its user cannot write there.
TEST_P(DumpDir, AbsoluteAndShortEnoughOrReported)
{
    const DumpDirCase &c = GetParam();
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("tags").c_str(), 0777), 0);
    // mkdir() takes the umask off the mode it is given, so the mode is set again in full. Without
    // it the daemon's user, who need not be the one running the test, could be refused and the
    // "writable" rows would fail.
    ASSERT_EQ(chmod(dir.file("tags").c_str(), 0777), 0);
    Outcome o = run_daemon(dir, start_only("NEW_TAG_PATH=" + with_dir(c.value, dir) + "\n"));
    // A path that is malformed or cannot be written is reported and start-up goes on with status
    // 0; in these rows only a path that is too long ends it with status 1.
    EXPECT_EQ(o.status, c.status);
    if (c.message.empty()) {
        EXPECT_EQ(count_lines(o.syslog, "daemon.err"), 0) << o.syslog;
    } else {
        // Comparing all of syslog proves that one error came and nothing besides it.
        EXPECT_EQ(o.syslog, "daemon.err " + with_dir(c.message, dir) + "\n");
    }
}

// "/tmp/" is 5 characters, and 5 + 233 = 238. This leaves room for just the final slash, so one
// more letter crosses the limit.
const std::string LONGEST_DIR = "/tmp/" + std::string(233, 'a');   // 238 characters, 239 with the '/'

// The 239-character rows pass the length check and then fail because no such directory exists,
// which is how the test tells them from the 240-character rows. Each length comes with the slash
// written and with it added by the daemon: 238 + 1 is accepted, 239 + 1 is not. Messages show the
// path with its slash even where the setting had none.
INSTANTIATE_TEST_SUITE_P(
    Paths, DumpDir,
    testing::Values(
        DumpDirCase{"writable", "DIR/tags", 0, ""}, DumpDirCase{"writable_with_slash", "DIR/tags/", 0, ""},
        DumpDirCase{"empty", "", 0, "Invalid NEW_TAG_PATH: "},
        DumpDirCase{"relative", "tags", 0, "Invalid NEW_TAG_PATH: tags"},
        DumpDirCase{"relative_dot", "./DIR/tags", 0, "Invalid NEW_TAG_PATH: ./DIR/tags"},
        DumpDirCase{"missing", "DIR/none", 0, "Can't write tag dump files in DIR/none/: No such file or directory"},
        DumpDirCase{"a_file", "DIR/RC522.conf", 0, "Can't write tag dump files in DIR/RC522.conf/: Not a directory"},
        DumpDirCase{"not_writable", "/proc", 0, "Can't write tag dump files in /proc/: Permission denied"},
        DumpDirCase{"239_characters", LONGEST_DIR + "/", 0,
                    "Can't write tag dump files in " + LONGEST_DIR + "/: No such file or directory"},
        DumpDirCase{"239_characters_with_the_added_slash", LONGEST_DIR, 0,
                    "Can't write tag dump files in " + LONGEST_DIR + "/: No such file or directory"},
        DumpDirCase{"240_characters", LONGEST_DIR + "a/", 1, "Too long path for tag dump files!"},
        DumpDirCase{"240_characters_with_the_added_slash", LONGEST_DIR + "a", 1,
                    "Too long path for tag dump files!"}),
    row_name);

// User and group ids of the process, and its supplementary groups in
// increasing order.
std::string ids()
{
    // Real, effective and saved ids are all read, because a saved id left at 0 would let the
    // process become root again while the other two look right.
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0)
        return "getres failed";
    gid_t groups[64];
    // Room for 64 groups: with more than that getgroups() fails, and the text returned then
    // matches no expected ids.
    int count = getgroups(64, groups);
    if (count < 0)
        return "getgroups failed";
    // The system promises no order for the groups; sorted, they can be compared as text with what
    // ids_of() gives.
    std::sort(groups, groups + count);
    std::string text = "uid " + std::to_string(ru) + "," + std::to_string(eu) + "," + std::to_string(su) +
                       " gid " + std::to_string(rg) + "," + std::to_string(eg) + "," + std::to_string(sg) +
                       " groups";
    for (int i = 0; i < count; ++i)
        text += " " + std::to_string(groups[i]);
    return text;
}

// What ids() gives for this user and group with these supplementary groups
// (in increasing order); without them the group alone.
std::string ids_of(uid_t uid, gid_t gid, const std::vector<gid_t> &groups = {})
{
    // The layout must stay the same as in ids(), since the tests compare the two strings whole.
    // For user 4001 and group 4242 alone it is "uid 4001,4001,4001 gid 4242,4242,4242 groups
    // 4242".
    std::string u = std::to_string(uid), g = std::to_string(gid);
    std::string text = "uid " + u + "," + u + "," + u + " gid " + g + "," + g + "," + g + " groups";
    // The groups are written in the order given, without sorting, so a row that lists them out of
    // order can never match.
    for (gid_t group : groups.empty() ? std::vector<gid_t>{gid} : groups)
        text += " " + std::to_string(group);
    return text;
}

struct IdCase {
    std::string name;
    std::string config;
    // Rows that depend on a user's entry or memberships need this; the others are decided by the
    // config text and run without a replacement database.
    bool own_users;         // with test_users() as the user database
    std::string ids;        // empty: start-up refuses, the ids stay as they were
    std::string message;    // reported when start-up refuses
};

class PrivilegeDrop : public testing::TestWithParam<IdCase> {};

// Root's own groups never stay: the daemon starts with more than root's
// primary group.
TEST_P(PrivilegeDrop, SwitchesGroupsGroupAndUserOrChangesNothing)
{
    const IdCase &c = GetParam();
    // What the system must allow differs: rows with their own users need the database to be
    // replaceable, the others just the switch of user. Where it is not possible the row is skipped
    // rather than failed.
    const std::string unavailable = c.own_users ? user_database_unavailable() : user_switch_unavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    TempDir dir;
    // Filled by one hook and read by the next, both in the child's copy of the variable. The test
    // process never sees the value, so the comparison has to be made in the child and sent back as
    // text.
    std::string before;   // in the child: its ids as start-up begins
    DaemonRun run;
    // Used without base_config(), so that no line from there can supply an id that the row leaves
    // out on purpose.
    run.config = c.config;
    run.users = c.own_users ? &test_users() : nullptr;
    run.passes = 0;
    run.before_start = [&before] {
        if (!set_root_groups())
            _exit(126);
        // Taken after the groups are set; noted earlier, the test's own change would look like one
        // made by start-up.
        before = ids();
    };
    // After a refusal the ids must be just those from before, so a start-up that switched the
    // group and then refused the user is caught. After success setuid(0) is tried in earnest: it
    // has to fail, which matching ids alone would not prove.
    run.after_start = [&before](int status, int fd) {
        if (status != 0)
            put_result(fd, ids() == before ? "unchanged" : "changed to " + ids());
        else
            put_result(fd, ids() + (setuid(0) == 0 ? " root regained" : " root gone"));
    };
    Outcome o = run_daemon(dir, run);
    if (c.ids.empty()) {
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.result, "unchanged");
        EXPECT_EQ(count_lines(o.syslog, c.message), 1) << o.syslog;
    } else {
        EXPECT_EQ(o.status, 0) << o.syslog;
        EXPECT_EQ(o.result, c.ids + " root gone");
    }
}

// One above the member's id; the rows using it rely on test_users() having no entry for that
// number, so a user added there must not take it.
const std::string UNKNOWN_UID = std::to_string(MEMBER_UID + 1);

// 4294967295 is -1 as a 32-bit id, which the setres calls take as "leave unchanged", and
// 4294967296 cut to 32 bits would be 0, root itself. GID=000 checks that the number is compared
// and not its spelling. Membership of root's group is refused even with GID=4242, since the user's
// supplementary groups come along; a primary group is replaced by GID= and so does no harm. In the
// last row "UID=" stands inside another key's value and does not count as a setting.
INSTANTIATE_TEST_SUITE_P(
    Config, PrivilegeDrop,
    testing::Values(
        IdCase{"user_takes_its_groups", "UID=65534\n", true, ids_of(65534, 65534, {AUDIO_GID, SPI_GID, 65534}), ""},
        IdCase{"user_and_its_primary_group", "UID=65534\nGID=65534\n", true,
               ids_of(65534, 65534, {AUDIO_GID, SPI_GID, 65534}), ""},
        IdCase{"user_with_another_group", "UID=65534\nGID=100\n", true, ids_of(65534, 100, {100, AUDIO_GID, SPI_GID}),
               ""},
        IdCase{"another_user", "UID=4000\n", true, ids_of(MEMBER_UID, MEMBER_UID, {MEMBER_UID, AUDIO_GID, GPIO_GID}),
               ""},
        IdCase{"user_without_entry_takes_the_group_alone", "UID=" + UNKNOWN_UID + "\nGID=4242\n", true,
               ids_of(MEMBER_UID + 1, 4242), ""},
        IdCase{"group_first_user_without_entry", "GID=4242\nUID=" + UNKNOWN_UID + "\n", true,
               ids_of(MEMBER_UID + 1, 4242), ""},
        IdCase{"user_without_entry_needs_a_group", "UID=" + UNKNOWN_UID + "\n", true, "",
               "daemon.err GID must be set!"},
        IdCase{"root_group_refused", "UID=65534\nGID=0\n", false, "", "daemon.err Invalid GID: 0"},
        IdCase{"root_group_written_long_refused", "UID=65534\nGID=000\n", false, "", "daemon.err Invalid GID: 000"},
        IdCase{"user_whose_primary_group_is_roots_refused", "UID=" + std::to_string(ROOT_PRIMARY_UID) + "\n", true,
               "", "daemon.err Invalid GID: 0"},
        // Given a group of its own, that user never reaches root's.
        IdCase{"user_whose_primary_group_is_roots_with_another_group",
               "UID=" + std::to_string(ROOT_PRIMARY_UID) + "\nGID=4242\n", true, ids_of(ROOT_PRIMARY_UID, 4242), ""},
        IdCase{"member_of_roots_group_refused", "UID=" + std::to_string(ROOT_MEMBER_UID) + "\n", true, "",
               "daemon.err Invalid GID: 0"},
        IdCase{"member_of_roots_group_with_another_group_refused",
               "UID=" + std::to_string(ROOT_MEMBER_UID) + "\nGID=4242\n", true, "", "daemon.err Invalid GID: 0"},
        IdCase{"user_without_entry_in_roots_group_refused", "UID=" + UNKNOWN_UID + "\nGID=0\n", true, "",
               "daemon.err Invalid GID: 0"},
        IdCase{"no_user", "GPIO=4\n", false, "", "daemon.err UID must be set!"},
        IdCase{"user_99", "UID=99\nGID=100\n", false, "", "daemon.err Invalid UID: 99"},
        IdCase{"user_0", "UID=0\nGID=100\n", false, "", "daemon.err Invalid UID: 0"},
        IdCase{"user_not_a_number", "UID=abc\nGID=100\n", false, "", "daemon.err Invalid UID: abc"},
        IdCase{"user_negative", "UID=-1\nGID=100\n", false, "", "daemon.err Invalid UID: -1"},
        IdCase{"user_empty", "UID=\nGID=100\n", false, "", "daemon.err Invalid UID: "},
        IdCase{"user_exponent", "UID=1e3\nGID=100\n", false, "", "daemon.err Invalid UID: 1e3"},
        IdCase{"user_no_id_value", "UID=4294967295\nGID=100\n", false, "", "daemon.err Invalid UID: 4294967295"},
        IdCase{"user_too_large", "UID=4294967296\nGID=100\n", false, "", "daemon.err Invalid UID: 4294967296"},
        IdCase{"group_not_a_number", "UID=65534\nGID=abc\n", false, "", "daemon.err Invalid GID: abc"},
        IdCase{"group_negative", "UID=65534\nGID=-1\n", false, "", "daemon.err Invalid GID: -1"},
        IdCase{"group_empty", "UID=65534\nGID=\n", false, "", "daemon.err Invalid GID: "},
        IdCase{"group_too_large", "UID=65534\nGID=4294967296\n", false, "", "daemon.err Invalid GID: 4294967296"},
        IdCase{"user_inside_a_command_setting", "NEW_TAG_COMMAND=env TAG_UID=65534 logger\n", false, "",
               "daemon.err UID must be set!"}),
    row_name);

struct OwnIdsCase {
    const char *name;
    // The name after the "=" is the placeholder: "UID=UID" becomes "UID=1000" for user 1000.
    std::string config;   // UID and GID stand for the ordinary user's ids
};

class OrdinaryUser : public testing::TestWithParam<OwnIdsCase> {};

// Started by an ordinary user: no UID= needed, and no group taken or given
// up, which only root could; its own ids are accepted.  Root runs it as
// TEST_UID in two groups.
TEST_P(OrdinaryUser, KeepsItsIdsAndGroups)
{
    // The daemon refuses UID=99, so a user with such a low id could not have its own id accepted.
    // Root is not skipped, as the child switches to TEST_UID first.
    if (geteuid() != 0 && getuid() < 100)
        GTEST_SKIP() << "skipped: runs as a system user";
    const bool root = geteuid() == 0;
    const uid_t uid = root ? TEST_UID : getuid();
    const gid_t gid = root ? TEST_GID : getgid();
    std::string config = GetParam().config;
    // The search is for key and placeholder together, such as "UID=UID", and the offset of
    // name.size() + 1 steps over the key and its "=", so only the second name is replaced. Rows
    // without that text are left as they are.
    for (const auto &[name, id] : {std::pair<std::string, unsigned>{"UID", uid}, {"GID", gid}})
        if (size_t at = config.find(name + "=" + name); at != std::string::npos)
            config.replace(at + name.size() + 1, name.size(), std::to_string(id));
    TempDir dir;
    DaemonRun run;
    run.config = config;
    run.passes = 0;
    run.before_start = [] {
        const gid_t groups[] = {TEST_GID, AUDIO_GID};
        // Groups first, then group, then user: once the user id is given up the process may no
        // longer change the others. Run by an ordinary user the condition is false at once, and
        // the child keeps the ids it inherited.
        if (geteuid() == 0 &&
            (setgroups(2, groups) != 0 || setresgid(TEST_GID, TEST_GID, TEST_GID) != 0 ||
             setresuid(TEST_UID, TEST_UID, TEST_UID) != 0))
            _exit(126);
    };
    // The status goes into the text as well, so the ids are reported whether start-up succeeded or
    // not.
    run.after_start = [](int status, int fd) { put_result(fd, std::to_string(status) + " " + ids()); };
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, 0) << config << o.syslog;
    // For an ordinary user the expected ids are those of the test process itself, which the child
    // inherited. For root they are the ones set in before_start, with the groups in the increasing
    // order that ids() uses.
    EXPECT_EQ(o.result, "0 " + (root ? ids_of(TEST_UID, TEST_GID, {AUDIO_GID, TEST_GID}) : ids())) << config;
}

INSTANTIATE_TEST_SUITE_P(Config, OrdinaryUser,
                         testing::Values(OwnIdsCase{"no_ids", ""}, OwnIdsCase{"its_own_user", "UID=UID\n"},
                                         OwnIdsCase{"its_own_group", "GID=GID\n"},
                                         OwnIdsCase{"its_own_user_and_group", "UID=UID\nGID=GID\n"}),
                         row_name);

// Standard error on a pseudo-terminal, as when the daemon is started from a
// shell: what the daemon writes there can be read back from the master side.
class Terminal {
public:
    // In the daemon's process, before start-up.
    void attach()
    {
        // O_NONBLOCK lets drain() stop when nothing is left to read instead of waiting for more;
        // O_NOCTTY keeps the terminal from becoming the controlling one of the process.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        // The slave side can be opened only after it has been granted and unlocked, so this comes
        // before the open() below.
        if (master_ == -1 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            _exit(126);
        const char *name = ptsname(master_);
        int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY) : -1;
        termios raw;
        // Raw: line feeds arrive as they were written.
        if (slave == -1 || tcgetattr(slave, &raw) != 0)
            _exit(126);
        cfmakeraw(&raw);
        // From here on descriptor 2 is a terminal, which is what makes this run differ from the
        // tests that collect standard error elsewhere.
        if (tcsetattr(slave, TCSANOW, &raw) != 0 || dup2(slave, STDERR_FILENO) == -1)
            _exit(126);
    }
    // What has been written to the terminal so far.
    std::string drain() const
    {
        std::string text;
        char buffer[4096];
        // Ends on the first read that brings nothing, whether end of file or an error such as
        // EAGAIN. What was read is gone from the terminal, so a second call returns just what was
        // written since.
        for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }

private:
    // Set by attach() in the daemon's process, so drain() has to be called there too; the test's
    // own copy of the object keeps -1.
    int master_ = -1;
};

// The rows name their fields, and the language wants those names in the order of declaration, so a
// field moved here has to move in the table as well.
struct TerminalCase {
    const char *name;
    std::vector<std::string> args;
    // Placed in front because the first line of a key wins: "UID=abc" has to be met before any
    // UID= that base_config() may bring.
    std::string config;          // before base_config(); DIR stands for the test's directory
    bool write_config = true;
    bool init_fails = false;
    std::string terminal;        // DIR as above
};

class StartUpOnATerminal : public testing::TestWithParam<TerminalCase> {};

// Every start-up failure that goes to syslog is seen on the terminal too,
// with its line end; messages written to standard error anyway come once,
// and nothing of the polling loop or of lower priority is repeated there.
TEST_P(StartUpOnATerminal, ShowsWhatWentToSyslog)
{
    const TerminalCase &c = GetParam();
    TempDir dir;
    Terminal terminal;
    DaemonRun run;
    run.config = with_dir(c.config, dir) + base_config();
    run.write_config = c.write_config;
    run.args = c.args;
    // A tag is present from the start, so the two passes below have something to handle whose
    // messages could wrongly reach the terminal.
    run.scenario = scenario_of({{sim::make_tag("t", {0x04, 0xa1, 0xb2, 0xc3}), 0, -1}}, 1);
    run.scenario.init_fails = c.init_fails;
    run.passes = 2;
    run.before_start = [&terminal] { terminal.attach(); };
    // Reports here only when start-up failed. After a success the reading waits for after_loop, so
    // that the text also covers whatever the polling loop wrote.
    run.after_start = [&terminal](int status, int fd) {
        if (status != 0)
            put_result(fd, terminal.drain());
    };
    run.after_loop = [&terminal](sim::SimBoard &, int fd) { put_result(fd, terminal.drain()); };
    Outcome o = run_daemon(dir, run);
    // The simulated library's own complaint about /dev/mem is not the daemon's.
    std::string shown;
    std::istringstream lines(o.result);
    // rfind() with position 0 tests whether the line begins with that text. A last line without
    // its line end sets eof() and gets none added here, so a message that lost its "\n" still
    // differs from the expected text.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("bcm2835_init: ", 0) != 0)
            shown += line + (lines.eof() ? "" : "\n");
    EXPECT_EQ(shown, with_dir(c.terminal, dir)) << o.syslog;
}

// In debug mode the missing config is written to standard error directly and otherwise copied from
// syslog, yet the terminal must show the same two lines once. The hardware row has "-d" as well,
// but there the message belongs to syslog and is seen as a copy. 9615 kHz is 250000 / 26 without
// its fraction. The last row fails to find its dump directory, goes on into the loop, and must
// show that one error and no notice about the keys found.
INSTANTIATE_TEST_SUITE_P(
    Modes, StartUpOnATerminal,
    testing::Values(
        TerminalCase{.name = "refused_user", .args = {}, .config = "UID=abc\n", .terminal = "Invalid UID: abc\n"},
        TerminalCase{.name = "refused_user_in_debug_mode",
                     .args = {"-d"},
                     .config = "UID=abc\n",
                     .terminal = "Reader on SPI0 through /dev/mem, 9615 kHz (divider 26)\nInvalid UID: abc\n"},
        TerminalCase{.name = "missing_config",
                     .args = {},
                     .config = "",
                     .write_config = false,
                     .terminal = "Can't open config file!\nConfig file DIR/RC522.conf: No such file or directory\n"},
        TerminalCase{.name = "missing_config_in_debug_mode",
                     .args = {"-d"},
                     .config = "",
                     .write_config = false,
                     .terminal = "Can't open config file!\nConfig file DIR/RC522.conf: No such file or directory\n"},
        TerminalCase{.name = "hardware_in_debug_mode",
                     .args = {"-d"},
                     .config = "",
                     .init_fails = true,
                     .terminal = "Can't init bcm2835!\n"},
        TerminalCase{.name = "start_up_then_loop",
                     .args = {},
                     .config = "GPIO=4\nNEW_TAG_PATH=DIR/none\n",
                     .terminal = "Can't write tag dump files in DIR/none/: No such file or directory\n"}),
    row_name);

} // namespace
