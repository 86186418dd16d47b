// Start-up: the command line, each start-up key's values, and the user and
// group the daemon ends up with.

#include "bcm2835_library.h"
#include "daemon_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const USAGE = "Usage:\ntagwatch [options]\n\nOptions:\n -d\t Debug mode\n\n";

constexpr uint8_t HEADER_GPIOS = 28;

// Output pins and the SPI clock divider after start-up: "pins N[LH] ... divider D".
void put_bus_state(sim::SimBoard &board, int fd)
{
    std::string text = "pins";
    for (uint8_t pin = 0; pin < HEADER_GPIOS; ++pin)
        if (board.gpio_function(pin) == GPIO_FSEL_OUTP)
            text += " " + std::to_string(pin) + (board.gpio_level(pin) ? "H" : "L");
    put_result(fd, text + " divider " + std::to_string(board.clock_divider()));
}

DaemonRun start_only(const std::string &config, std::vector<std::string> args = {})
{
    DaemonRun run;
    run.config = base_config() + config;
    run.args = std::move(args);
    run.passes = 0;
    return run;
}

struct ArgsCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;
    bool debug;
};

void PrintTo(const ArgsCase &c, std::ostream *os) { *os << c.name; }

class CommandLine : public testing::TestWithParam<ArgsCase> {};

// A GPIO= value that is refused shows where reports go: standard error in
// debug mode, syslog otherwise.
TEST_P(CommandLine, SetsTheModeOrEndsWithUsage)
{
    const ArgsCase &c = GetParam();
    TempDir dir;
    Outcome o = run_daemon(dir, start_only("GPIO=abc\n", c.args));
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    if (c.status != 0)
        return;
    EXPECT_EQ(count_lines(o.err, "Invalid GPIO: abc"), c.debug ? 1 : 0);
    EXPECT_EQ(count_lines(o.syslog, "daemon.err Invalid GPIO: abc"), c.debug ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Args, CommandLine,
    testing::Values(ArgsCase{"none", {}, 0, "", false}, ArgsCase{"debug", {"-d"}, 0, "Debug mode.\n", true},
                    ArgsCase{"debug_then_more", {"-d", "extra", "more"}, 0, "Debug mode.\n", true},
                    ArgsCase{"double_dash", {"--d"}, 1, USAGE, false},
                    ArgsCase{"upper_case", {"-D"}, 1, USAGE, false}, ArgsCase{"empty", {""}, 1, USAGE, false}),
    [](const testing::TestParamInfo<ArgsCase> &row) { return row.param.name; });

TEST(Startup, MissingConfigEndsWithStatus1InBothModes)
{
    for (bool debug_mode : {false, true}) {
        TempDir dir;
        DaemonRun run = start_only("", debug_mode ? std::vector<std::string>{"-d"} : std::vector<std::string>{});
        run.write_config = false;
        Outcome o = run_daemon(dir, run);
        EXPECT_EQ(o.status, 1);
        if (debug_mode) {
            EXPECT_EQ(o.err, "Can't open config file!");
            EXPECT_EQ(o.syslog, "");
        } else {
            EXPECT_EQ(o.syslog, "daemon.err Can't open config file!\n");
        }
    }
}

TEST(Startup, FailedHardwareInitEndsWithStatus1AndIsLoggedInDebugModeToo)
{
    TempDir dir;
    DaemonRun run = start_only("GPIO=27\n", {"-d"});
    run.scenario.init_fails = true;
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(count_lines(o.syslog, "daemon.err Can't init bcm2835!"), 1);
    EXPECT_EQ(o.err.find("Can't init"), std::string::npos);
}

// What stands at the path is not a regular file: start-up ends at once, as
// for a missing file, rather than blocking on a FIFO, reading /dev/zero for
// ever or reading a directory as an empty file.
struct NotRegularCase {
    const char *name;
    std::function<int(const std::string &path)> make;   // 0 when made
};

void PrintTo(const NotRegularCase &c, std::ostream *os) { *os << c.name; }

class NotARegularFile : public testing::TestWithParam<NotRegularCase> {};

TEST_P(NotARegularFile, EndsStartUpAsAMissingFileDoes)
{
    TempDir dir;
    ASSERT_EQ(GetParam().make(dir.file("RC522.conf")), 0);
    DaemonRun run = start_only("");
    run.write_config = false;
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.syslog, "daemon.err Can't open config file!\n");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotARegularFile,
    testing::Values(NotRegularCase{"fifo", [](const std::string &path) { return mkfifo(path.c_str(), 0644); }},
                    NotRegularCase{"directory", [](const std::string &path) { return mkdir(path.c_str(), 0755); }},
                    NotRegularCase{"dev_zero",
                                   [](const std::string &path) { return symlink("/dev/zero", path.c_str()); }}),
    [](const testing::TestParamInfo<NotRegularCase> &row) { return row.param.name; });

struct KeyCase {
    const char *name;
    std::string config;
    std::string bus;        // what put_bus_state gives
    std::string invalid;    // "Invalid ...:" reported, or empty
};

void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

class StartupKey : public testing::TestWithParam<KeyCase> {};

// The indicator pin is a whole number up to 27; the SPI speed a whole number,
// clamped to 4..125000, or the default of 10 MHz (divider 26).
TEST_P(StartupKey, SetsThePinAndTheSpiClock)
{
    const KeyCase &c = GetParam();
    TempDir dir;
    DaemonRun run = start_only(c.config);
    run.after_loop = put_bus_state;
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(o.result, c.bus);
    EXPECT_EQ(count_lines(o.syslog, "daemon.err Invalid"), c.invalid.empty() ? 0 : 1) << o.syslog;
    if (!c.invalid.empty()) {
        EXPECT_EQ(count_lines(o.syslog, "daemon.err " + c.invalid), 1) << o.syslog;
    }
}

const std::string NO_PIN = "pins divider 26";

INSTANTIATE_TEST_SUITE_P(
    Values, StartupKey,
    testing::Values(KeyCase{"no_keys", "", NO_PIN, ""}, KeyCase{"gpio_27", "GPIO=27\n", "pins 27L divider 26", ""},
                    KeyCase{"gpio_0", "GPIO=0\n", "pins 0L divider 26", ""},
                    KeyCase{"gpio_28_is_none", "GPIO=28\n", NO_PIN, ""},
                    KeyCase{"gpio_8_is_spi", "GPIO=8\n", NO_PIN, "Invalid GPIO: 8"},
                    KeyCase{"gpio_11_is_spi", "GPIO=11\n", NO_PIN, "Invalid GPIO: 11"},
                    KeyCase{"gpio_6", "GPIO=6\n", "pins 6L divider 26", ""},
                    KeyCase{"gpio_260_is_none", "GPIO=260\n", NO_PIN, ""},
                    KeyCase{"gpio_huge_is_none", "GPIO=99999999999999999999999\n", NO_PIN, ""},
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
    [](const testing::TestParamInfo<KeyCase> &row) { return row.param.name; });

TEST(Startup, FoundStartUpKeysAreReportedOnceToSyslogInDebugModeToo)
{
    TempDir dir;
    Outcome o = run_daemon(dir, start_only("GPIO=4\nSPI_SPEED=1000\nNEW_TAG_PATH=/tmp\n", {"-d"}));
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. GPIO=4"), 1);
    EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. SPI_SPEED=1000"), 1);
    EXPECT_EQ(count_lines(o.syslog, "Found param. NEW_TAG_PATH"), 0);
    EXPECT_EQ(o.err.find("Found param."), std::string::npos);
}

struct DumpDirCase {
    const char *name;
    std::string value;      // DIR stands for the test's directory
    int status;
    std::string message;    // the one error reported, DIR as above; empty: none
};

void PrintTo(const DumpDirCase &c, std::ostream *os) { *os << c.name; }

class DumpDir : public testing::TestWithParam<DumpDirCase> {};

std::string with_dir(std::string text, const TempDir &dir)
{
    for (size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at))
        text.replace(at, 3, dir.path());
    return text;
}

// An absolute path of at most 239 characters with the final '/'; the daemon
// tells at once when its user cannot write there.
TEST_P(DumpDir, AbsoluteAndShortEnoughOrReported)
{
    const DumpDirCase &c = GetParam();
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("tags").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.file("tags").c_str(), 0777), 0);
    Outcome o = run_daemon(dir, start_only("NEW_TAG_PATH=" + with_dir(c.value, dir) + "\n"));
    EXPECT_EQ(o.status, c.status);
    if (c.message.empty()) {
        EXPECT_EQ(count_lines(o.syslog, "daemon.err"), 0) << o.syslog;
    } else {
        EXPECT_EQ(o.syslog, "daemon.err " + with_dir(c.message, dir) + "\n");
    }
}

const std::string LONGEST_DIR = "/tmp/" + std::string(233, 'a');   // 238 characters, 239 with the '/'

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
    [](const testing::TestParamInfo<DumpDirCase> &row) { return row.param.name; });

// User and group ids of the process, and its supplementary groups.
std::string ids()
{
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0)
        return "getres failed";
    gid_t groups[64];
    int count = getgroups(64, groups);
    std::string text = "uid " + std::to_string(ru) + "," + std::to_string(eu) + "," + std::to_string(su) +
                       " gid " + std::to_string(rg) + "," + std::to_string(eg) + "," + std::to_string(sg) +
                       " groups";
    for (int i = 0; i < count; ++i)
        text += " " + std::to_string(groups[i]);
    return text;
}

std::string ids_of(uid_t uid, gid_t gid)
{
    std::string u = std::to_string(uid), g = std::to_string(gid);
    return "uid " + u + "," + u + "," + u + " gid " + g + "," + g + "," + g + " groups " + g;
}

// A user id that the user database does not know.
uid_t unknown_uid()
{
    uid_t uid = 54321;
    while (getpwuid(uid) != nullptr)
        ++uid;
    return uid;
}

// After start-up: the ids, and whether root can be regained.
void put_ids(int status, int fd)
{
    std::string text = ids();
    if (status == 0)
        text += setuid(0) == 0 ? " root regained" : " root gone";
    put_result(fd, text);
}

struct IdCase {
    std::string name;
    std::string config;
    std::string ids;        // empty: start-up refuses, the ids stay as they were
    std::string message;    // reported when start-up refuses
};

void PrintTo(const IdCase &c, std::ostream *os) { *os << c.name; }

class PrivilegeDrop : public testing::TestWithParam<IdCase> {};

TEST_P(PrivilegeDrop, SwitchesGroupsGroupAndUserOrChangesNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: only root can switch to another user";
    const IdCase &c = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = c.config;
    run.passes = 0;
    run.after_start = put_ids;
    Outcome o = run_daemon(dir, run);
    if (c.ids.empty()) {
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.result, ids());
        EXPECT_EQ(count_lines(o.syslog, c.message), 1) << o.syslog;
    } else {
        EXPECT_EQ(o.status, 0) << o.syslog;
        EXPECT_EQ(o.result, c.ids + " root gone");
    }
}

std::vector<IdCase> id_cases()
{
    const std::string unknown = std::to_string(unknown_uid());
    const passwd *nobody = getpwuid(TEST_UID);
    const bool nobody_known = nobody != nullptr;
    const gid_t nobody_gid = nobody_known ? nobody->pw_gid : 0;
    std::vector<IdCase> cases{
        {"user_and_group", "UID=65534\nGID=65534\n", ids_of(65534, 65534), ""},
        {"group_100", "UID=65534\nGID=100\n", ids_of(65534, 100), ""},
        {"user_100", "UID=100\nGID=4242\n", ids_of(100, 4242), ""},
        {"group_first_unknown_user", "GID=4242\nUID=" + unknown + "\n", ids_of(unknown_uid(), 4242), ""},
        {"unknown_user_without_group", "UID=" + unknown + "\n", "", "daemon.err GID must be set!"},
        {"no_user", "GPIO=4\n", "", "daemon.err UID must be set!"},
        {"user_99", "UID=99\nGID=100\n", "", "daemon.err Invalid UID: 99"},
        {"user_0", "UID=0\nGID=100\n", "", "daemon.err Invalid UID: 0"},
        {"user_not_a_number", "UID=abc\nGID=100\n", "", "daemon.err Invalid UID: abc"},
        {"user_negative", "UID=-1\nGID=100\n", "", "daemon.err Invalid UID: -1"},
        {"user_empty", "UID=\nGID=100\n", "", "daemon.err Invalid UID: "},
        {"user_exponent", "UID=1e3\nGID=100\n", "", "daemon.err Invalid UID: 1e3"},
        {"user_no_id_value", "UID=4294967295\nGID=100\n", "", "daemon.err Invalid UID: 4294967295"},
        {"user_too_large", "UID=4294967296\nGID=100\n", "", "daemon.err Invalid UID: 4294967296"},
        {"group_not_a_number", "UID=65534\nGID=abc\n", "", "daemon.err Invalid GID: abc"},
        {"group_negative", "UID=65534\nGID=-1\n", "", "daemon.err Invalid GID: -1"},
        {"group_empty", "UID=65534\nGID=\n", "", "daemon.err Invalid GID: "},
        {"group_too_large", "UID=65534\nGID=4294967296\n", "", "daemon.err Invalid GID: 4294967296"},
        {"user_inside_a_command_setting", "NEW_TAG_COMMAND=env TAG_UID=65534 logger\n", "",
         "daemon.err UID must be set!"},
    };
    if (nobody_known)
        cases.push_back({"primary_group_of_the_user", "UID=65534\n", ids_of(65534, nobody_gid), ""});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Config, PrivilegeDrop, testing::ValuesIn(id_cases()),
                         [](const testing::TestParamInfo<IdCase> &row) { return row.param.name; });

// Started by an ordinary user: no UID= needed, nothing changed that needs root.
TEST(PrivilegeDrop, AnOrdinaryUserKeepsItsIds)
{
    if (geteuid() != 0 && getuid() < 100)
        GTEST_SKIP() << "runs as a system user";
    for (const std::string config : {"", "UID=self\n", "GID=self\n"}) {
        TempDir dir;
        DaemonRun run;
        run.passes = 0;
        run.before_start = [] {
            gid_t group = TEST_GID;
            if (geteuid() == 0 &&
                (setgroups(1, &group) != 0 || setresgid(TEST_GID, TEST_GID, TEST_GID) != 0 ||
                 setresuid(TEST_UID, TEST_UID, TEST_UID) != 0))
                _exit(126);
        };
        run.after_start = [&](int status, int fd) { put_result(fd, std::to_string(status) + " " + ids()); };
        // The ids the child has once it runs as an ordinary user.
        const uid_t uid = geteuid() == 0 ? TEST_UID : getuid();
        const gid_t gid = geteuid() == 0 ? TEST_GID : getgid();
        std::string text = config;
        if (text == "UID=self\n")
            text = "UID=" + std::to_string(uid) + "\n";
        if (text == "GID=self\n")
            text = "GID=" + std::to_string(gid) + "\n";
        run.config = text;
        Outcome o = run_daemon(dir, run);
        EXPECT_EQ(o.status, 0) << config << o.syslog;
        std::string expected_groups = geteuid() == 0 ? ids_of(TEST_UID, TEST_GID) : ids();
        EXPECT_EQ(o.result, "0 " + expected_groups) << config;
    }
}

// Standard error on a pseudo-terminal, as when the daemon is started from a
// shell: what the daemon writes there can be read back from the master side.
class Terminal {
public:
    // In the daemon's process, before start-up.
    void attach()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ == -1 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            _exit(126);
        const char *name = ptsname(master_);
        int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY) : -1;
        termios raw;
        // Raw: line feeds arrive as they were written.
        if (slave == -1 || tcgetattr(slave, &raw) != 0)
            _exit(126);
        cfmakeraw(&raw);
        if (tcsetattr(slave, TCSANOW, &raw) != 0 || dup2(slave, STDERR_FILENO) == -1)
            _exit(126);
    }
    // What has been written to the terminal so far.
    std::string drain() const
    {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }

private:
    int master_ = -1;
};

struct TerminalCase {
    const char *name;
    std::vector<std::string> args;
    std::string config;          // before base_config(); DIR stands for the test's directory
    bool write_config = true;
    bool init_fails = false;
    std::string terminal;        // DIR as above
};

void PrintTo(const TerminalCase &c, std::ostream *os) { *os << c.name; }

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
    run.scenario = scenario_of({{sim::make_tag("t", {0x04, 0xa1, 0xb2, 0xc3}), 0, -1}}, 1);
    run.scenario.init_fails = c.init_fails;
    run.passes = 2;
    run.before_start = [&terminal] { terminal.attach(); };
    run.after_start = [&terminal](int status, int fd) {
        if (status != 0)
            put_result(fd, terminal.drain());
    };
    run.after_loop = [&terminal](sim::SimBoard &, int fd) { put_result(fd, terminal.drain()); };
    Outcome o = run_daemon(dir, run);
    // The simulated library's own complaint about /dev/mem is not the daemon's.
    std::string shown;
    std::istringstream lines(o.result);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("bcm2835_init: ", 0) != 0)
            shown += line + (lines.eof() ? "" : "\n");
    EXPECT_EQ(shown, with_dir(c.terminal, dir)) << o.syslog;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StartUpOnATerminal,
    testing::Values(
        TerminalCase{.name = "refused_user", .args = {}, .config = "UID=abc\n", .terminal = "Invalid UID: abc\n"},
        TerminalCase{
            .name = "refused_user_in_debug_mode", .args = {"-d"}, .config = "UID=abc\n", .terminal = "Invalid UID: abc\n"},
        TerminalCase{.name = "missing_config",
                     .args = {},
                     .config = "",
                     .write_config = false,
                     .terminal = "Can't open config file!\n"},
        TerminalCase{.name = "missing_config_in_debug_mode",
                     .args = {"-d"},
                     .config = "",
                     .write_config = false,
                     .terminal = "Can't open config file!"},
        TerminalCase{.name = "hardware_in_debug_mode",
                     .args = {"-d"},
                     .config = "",
                     .init_fails = true,
                     .terminal = "Can't init bcm2835!\n"},
        TerminalCase{.name = "start_up_then_loop",
                     .args = {},
                     .config = "GPIO=4\nNEW_TAG_PATH=DIR/none\n",
                     .terminal = "Can't write tag dump files in DIR/none/: No such file or directory\n"}),
    [](const testing::TestParamInfo<TerminalCase> &row) { return row.param.name; });

} // namespace
