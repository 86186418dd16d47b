// Start-up: the command line, each start-up key's values, and the user and
// group the daemon ends up with.

#include "bcm2835_library.h"
#include "daemon_harness.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <ostream>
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
    std::vector<std::string> args;
    int status;
    std::string out;
    bool debug;
};

void PrintTo(const ArgsCase &c, std::ostream *os)
{
    *os << "args:";
    for (const std::string &arg : c.args)
        *os << " '" << arg << "'";
}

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
    testing::Values(ArgsCase{{}, 0, "", false}, ArgsCase{{"-d"}, 0, "Debug mode.\n", true},
                    ArgsCase{{"-d", "extra", "more"}, 0, "Debug mode.\n", true},
                    ArgsCase{{"--d"}, 1, USAGE, false}, ArgsCase{{"-D"}, 1, USAGE, false},
                    ArgsCase{{""}, 1, USAGE, false}));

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

struct KeyCase {
    std::string config;
    std::string bus;        // what put_bus_state gives
    std::string invalid;    // "Invalid ...:" reported, or empty
};

void PrintTo(const KeyCase &c, std::ostream *os) { *os << one_line(c.config); }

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
    testing::Values(KeyCase{"", NO_PIN, ""}, KeyCase{"GPIO=27\n", "pins 27L divider 26", ""},
                    KeyCase{"GPIO=0\n", "pins 0L divider 26", ""}, KeyCase{"GPIO=28\n", NO_PIN, ""},
                    KeyCase{"GPIO=8\n", NO_PIN, "Invalid GPIO: 8"}, KeyCase{"GPIO=11\n", NO_PIN, "Invalid GPIO: 11"},
                    KeyCase{"GPIO=6\n", "pins 6L divider 26", ""},
                    KeyCase{"GPIO=260\n", NO_PIN, ""}, KeyCase{"GPIO=99999999999999999999999\n", NO_PIN, ""},
                    KeyCase{"GPIO=-1\n", NO_PIN, "Invalid GPIO: -1"}, KeyCase{"GPIO=abc\n", NO_PIN, "Invalid GPIO: abc"},
                    KeyCase{"GPIO=\n", NO_PIN, "Invalid GPIO: "}, KeyCase{"GPIO=4x\n", NO_PIN, "Invalid GPIO: 4x"},
                    KeyCase{"GPIO=  4  \n", "pins 4L divider 26", ""},
                    KeyCase{"GPIO=4 # lamp\n", "pins 4L divider 26", ""}, KeyCase{"# GPIO=4\n", NO_PIN, ""},
                    KeyCase{"XGPIO=4\n", "pins 4L divider 26", ""}, KeyCase{"GPIO =4\n", NO_PIN, ""},
                    KeyCase{"GPIO=5\nGPIO=6\n", "pins 5L divider 26", ""},
                    KeyCase{"SPI_SPEED=10000\n", NO_PIN, ""}, KeyCase{"SPI_SPEED=0\n", "pins divider 62500", ""},
                    KeyCase{"SPI_SPEED=3\n", "pins divider 62500", ""},
                    KeyCase{"SPI_SPEED=4\n", "pins divider 62500", ""},
                    KeyCase{"SPI_SPEED=1000\n", "pins divider 250", ""},
                    KeyCase{"SPI_SPEED=125000\n", "pins divider 2", ""},
                    KeyCase{"SPI_SPEED=125001\n", "pins divider 2", ""},
                    KeyCase{"SPI_SPEED=99999999999999999999999\n", "pins divider 2", ""},
                    KeyCase{"SPI_SPEED=-1\n", NO_PIN, "Invalid SPI speed: -1"},
                    KeyCase{"SPI_SPEED=abc\n", NO_PIN, "Invalid SPI speed: abc"},
                    KeyCase{"SPI_SPEED=\n", NO_PIN, "Invalid SPI speed: "},
                    KeyCase{"SPI_SPEED=1 000\n", NO_PIN, "Invalid SPI speed: 1 000"},
                    KeyCase{"GPIO=17\nSPI_SPEED=5000\n", "pins 17L divider 50", ""}));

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
    std::string value;
    int status;
};

void PrintTo(const DumpDirCase &c, std::ostream *os) { *os << one_line(c.value); }

class DumpDirLength : public testing::TestWithParam<DumpDirCase> {};

TEST_P(DumpDirLength, AtMost239CharactersWithTheFinalSlash)
{
    TempDir dir;
    Outcome o = run_daemon(dir, start_only("NEW_TAG_PATH=" + GetParam().value + "\n"));
    EXPECT_EQ(o.status, GetParam().status);
    EXPECT_EQ(count_lines(o.syslog, "daemon.err Too long path for tag dump files!"), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Lengths, DumpDirLength,
                         testing::Values(DumpDirCase{"", 0}, DumpDirCase{"/" + std::string(237, 'a') + "/", 0},
                                         DumpDirCase{"/" + std::string(237, 'a'), 0},
                                         DumpDirCase{"/" + std::string(238, 'a') + "/", 1},
                                         DumpDirCase{"/" + std::string(238, 'a'), 1}));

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
    std::string config;
    std::string ids;        // empty: start-up refuses, the ids stay as they were
    std::string message;    // reported when start-up refuses
};

void PrintTo(const IdCase &c, std::ostream *os) { *os << one_line(c.config); }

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
        {"UID=65534\nGID=65534\n", ids_of(65534, 65534), ""},
        {"UID=65534\nGID=100\n", ids_of(65534, 100), ""},
        {"UID=100\nGID=4242\n", ids_of(100, 4242), ""},
        {"GID=4242\nUID=" + unknown + "\n", ids_of(unknown_uid(), 4242), ""},
        {"UID=" + unknown + "\n", "", "daemon.err GID must be set!"},
        {"GPIO=4\n", "", "daemon.err UID must be set!"},
        {"UID=99\nGID=100\n", "", "daemon.err Invalid UID: 99"},
        {"UID=0\nGID=100\n", "", "daemon.err Invalid UID: 0"},
        {"UID=abc\nGID=100\n", "", "daemon.err Invalid UID: abc"},
        {"UID=-1\nGID=100\n", "", "daemon.err Invalid UID: -1"},
        {"UID=\nGID=100\n", "", "daemon.err Invalid UID: "},
        {"UID=1e3\nGID=100\n", "", "daemon.err Invalid UID: 1e3"},
        {"UID=4294967295\nGID=100\n", "", "daemon.err Invalid UID: 4294967295"},
        {"UID=4294967296\nGID=100\n", "", "daemon.err Invalid UID: 4294967296"},
        {"UID=65534\nGID=abc\n", "", "daemon.err Invalid GID: abc"},
        {"UID=65534\nGID=-1\n", "", "daemon.err Invalid GID: -1"},
        {"UID=65534\nGID=\n", "", "daemon.err Invalid GID: "},
        {"UID=65534\nGID=4294967296\n", "", "daemon.err Invalid GID: 4294967296"},
    };
    if (nobody_known)
        cases.push_back({"UID=65534\n", ids_of(65534, nobody_gid), ""});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Config, PrivilegeDrop, testing::ValuesIn(id_cases()));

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

} // namespace
