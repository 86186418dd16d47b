// The commands the daemon runs: a tag line's, NEW_TAG_COMMAND= and
// EVERY_TAG_COMMAND= (hooks, in the background), each with real shells and
// processes under the time limit.  No real time counts: the virtual clock
// holds while a command runs.

#include "daemon_harness.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>

namespace {

const std::string KEY = "[04a1b2c3]";
const char *const HANDLED = "SELECT\ngpio 17 1\nHLTA\ngpio 17 0\n";

sim::TagSpec tag4()
{
    return sim::make_tag("t", {0x04, 0xa1, 0xb2, 0xc3}, sim::Memory::ultralight);
}

// The tag lies on the reader from the start; the clock holds at each of the
// times until every command then running has ended, so that each command
// of the tag (its line's, then a hook) ends before its limit however long
// it takes to start, and a pass after it reaps it.
sim::Scenario tag_present(const sim::TagSpec &tag = tag4())
{
    sim::Scenario scenario = scenario_of({{tag, 0, -1}}, 1.0);
    for (double at : {0.5, 0.6})
        insert_event(scenario, wait_command_at(at));
    return scenario;
}

// Where a command stands: the tag's own line, or a setting that runs it for
// the tag as a hook, which then has no tag line.
struct Where {
    const char *name;
    std::string line;      // before the command
    bool tag_line;         // else a setting
    std::string subject;   // what its outcome lines call it
};

const Where TAG_LINE{"tag_line", KEY + " ", true, KEY};
const Where NEW_TAG{"new_tag_command", "NEW_TAG_COMMAND=", false, "NEW_TAG_COMMAND for " + KEY};
const Where EVERY_TAG{"every_tag_command", "EVERY_TAG_COMMAND=", false, "EVERY_TAG_COMMAND for " + KEY};
const auto EVERY_WHERE = testing::Values(TAG_LINE, NEW_TAG, EVERY_TAG);

// The tag handled once, with command where it stands.
DaemonRun command_run(const Where &where, const std::string &command, std::vector<std::string> args = {})
{
    DaemonRun run;
    run.config = base_config() + "GPIO=17\n" + where.line + command + "\n";
    run.args = std::move(args);
    run.scenario = tag_present();
    run.observe = true;
    return run;
}

std::vector<std::string> debug_if(bool debug_mode)
{
    return debug_mode ? std::vector<std::string>{"-d"} : std::vector<std::string>{};
}

struct OutcomeCase {
    const char *name;
    std::string command;
    std::string outcome;   // the one error line it leaves in syslog after its name; empty: none
};

class CommandOutcome : public testing::TestWithParam<std::tuple<OutcomeCase, Where, bool>> {};

// However a tag line's command ends within the limit, debug mode says
// "Exit" (a hook's, nothing); a command that did not succeed leaves one line
// in syslog, in either mode, that names it.
TEST_P(CommandOutcome, OneSyslogLineUnlessItSucceeded)
{
    const auto &[c, where, debug_mode] = GetParam();
    TempDir dir;
    DaemonRun run = command_run(where, c.command, debug_if(debug_mode));
    // Reaped by a pass, hooks too: no zombie is left.
    run.after_loop = [](sim::SimBoard &, int fd) {
        put_result(fd, no_child_left() ? "no child\n" : "child left\n");
    };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_NE(o.result.find("\nno child\n"), std::string::npos) << o.result;
    EXPECT_EQ(count_lines(o.err, "Exit"), debug_mode && where.tag_line ? 1 : 0);
    EXPECT_EQ(count_lines(o.err, "Killed"), 0);
    EXPECT_NE(o.result.find(HANDLED), std::string::npos) << o.result;
    EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. " + KEY), where.tag_line ? 1 : 0);
    EXPECT_EQ(count_lines(o.syslog, "daemon.err"), c.outcome.empty() ? 0 : 1) << o.syslog;
    if (!c.outcome.empty()) {
        EXPECT_EQ(count_lines(o.syslog, "daemon.err Command of " + where.subject + " " + c.outcome), 1)
            << o.syslog;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandOutcome,
    testing::Combine(testing::Values(OutcomeCase{"succeeds", "true", ""},
                                     OutcomeCase{"exits_with_3", "exit 3", "exited with status 3"},
                                     OutcomeCase{"not_found", "no-such-command-here",
                                                 "exited with status 127 (command not found)"},
                                     OutcomeCase{"not_executable", "/dev/null", "exited with status 126 (not executable)"},
                                     OutcomeCase{"ended_by_a_signal", "kill -TERM $$", "ended by signal 15"}),
                     EVERY_WHERE, testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<OutcomeCase, Where, bool>> &row) {
        return std::string(std::get<0>(row.param).name) + "_by_" + std::get<1>(row.param).name +
               (std::get<2>(row.param) ? "_in_debug_mode" : "");
    });

// A tag line with nothing after the key is known and runs the empty
// command; an empty command setting runs nothing.
TEST(Command, AnEmptyTagLineRunsTheEmptyCommandAndAnEmptySettingNothing)
{
    TempDir dir;
    DaemonRun run = command_run(TAG_LINE, "", {"-d"});
    run.config += "EVERY_TAG_COMMAND=\n";
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(o.err, "Type: 4400, Serial: 04a1b2c3\nExit\n");
    EXPECT_EQ(count_lines(o.syslog, "daemon.err"), 0) << o.syslog;
}

class AtTheLimit : public testing::TestWithParam<Where> {};

TEST_P(AtTheLimit, TheWholeCommandIsKilledAndTheLoopGoesOn)
{
    const Where &where = GetParam();
    TempDir dir;
    // The shell starts a child of its own, then waits for it.
    DaemonRun run = command_run(where, "sleep 100 & echo $! > " + dir.file("grandchild") + "; wait", {"-d"});
    // The clock holds until the child's pid is written, then runs on past
    // the limit of 3 s.
    run.scenario = scenario_of({{tag4(), 0, -1}}, 5.0);
    insert_event(run.scenario, wait_file_at(0.5, dir.file("grandchild")));
    run.command_poll_limit = 300;
    run.after_loop = [](sim::SimBoard &, int fd) {
        // The shell has been reaped: the daemon has no child left.
        put_result(fd, no_child_left() ? "no child\n" : "child left\n");
    };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(count_lines(o.err, "Killed"), where.tag_line ? 1 : 0) << o.err;
    EXPECT_EQ(count_lines(o.err, "Exit"), 0) << o.err;
    // One outcome line, not followed by the SIGKILL that ended the shell.
    EXPECT_EQ(count_lines(o.syslog, "daemon.err Command of " + where.subject + " killed at the time limit"), 1)
        << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "daemon.err"), 1) << o.syslog;
    EXPECT_NE(o.result.find(std::string(HANDLED) + "REQA\n"), std::string::npos) << o.result;
    EXPECT_NE(o.result.find("no child\n"), std::string::npos) << o.result;
    pid_t grandchild = std::atoi(dir.read("grandchild").c_str());
    ASSERT_GT(grandchild, 0) << "the command did not start its child";
    char state = state_once_ended(grandchild);
    EXPECT_TRUE(state == 'X' || state == 'Z') << "grandchild " << grandchild << " state " << state;
}

INSTANTIATE_TEST_SUITE_P(Commands, AtTheLimit, EVERY_WHERE, row_name);

// The shell's path cannot be run: the child ends at once and never goes back
// into the daemon's loop (it would then write the result a second time).
// The step's line has said why; the outcome line does not blame the command
// with the shell's meaning of status 127.
struct NoShellCase {
    const char *name;
    const char *shell;   // in the test's directory
    bool made;           // there as a file that may not be run
    const char *reason;
};

class NoShell : public testing::TestWithParam<NoShellCase> {};

TEST_P(NoShell, EndsTheChildAtOnceAndIsToldAsTheShellsFault)
{
    const NoShellCase &c = GetParam();
    TempDir dir;
    if (c.made)
        dir.write(c.shell, "#!/bin/sh\n");
    DaemonRun run = command_run(TAG_LINE, "echo hello", {"-d"});
    run.shell = dir.file(c.shell);
    run.after_loop = [](sim::SimBoard &, int fd) {
        put_result(fd, no_child_left() ? "done, no child\n" : "child left\n");
    };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(count_lines(o.err, "Can't run child process! (" + KEY + " echo hello)"), 1) << o.err;
    EXPECT_EQ(count_lines(o.err, run.shell + ": " + c.reason), 1) << o.err;
    EXPECT_EQ(count_lines(o.err, "Exit"), 1) << o.err;
    EXPECT_EQ(count_lines(o.syslog, "daemon.err"), 1) << o.syslog;
    EXPECT_NE(o.syslog.find("daemon.err Command of " + KEY + " exited with status 127\n"), std::string::npos)
        << o.syslog;
    EXPECT_EQ(count_lines(o.result, "done, no child"), 1) << o.result;
    EXPECT_NE(o.result.find(HANDLED), std::string::npos) << o.result;
}

INSTANTIATE_TEST_SUITE_P(Command, NoShell,
                         testing::Values(NoShellCase{"missing", "no-such-shell", false, "No such file or directory"},
                                         NoShellCase{"not_executable", "shell", true, "Permission denied"}),
                         row_name);

TEST(Command, AFailedForkIsReportedAndTheTagStillHalted)
{
    TempDir dir;
    DaemonRun run = command_run(TAG_LINE, "true");
    run.after_start = [](int, int fd) {
        // No more processes for the daemon's user.
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(126);
        put_whether_fork_works(fd);
    };
    Outcome o = run_daemon(dir, run);
    if (o.result.find(FORK_WORKS) != std::string::npos)
        GTEST_SKIP() << "skipped: the process limit does not bind here";
    ASSERT_EQ(o.status, 0);
    // The reason follows at once.
    EXPECT_NE(o.syslog.find("daemon.err Can't run child process! (" + KEY + " true)\ndaemon.err fork: " +
                            std::strerror(EAGAIN) + "\n"),
              std::string::npos)
        << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "daemon.err"), 2) << o.syslog;
    EXPECT_NE(o.result.find(HANDLED), std::string::npos) << o.result;
}

// Descriptors the probe started with, "FD TARGET" per line.  The probe runs
// as the daemon's user, who may not reach the build (a checkout under /root):
// it runs a copy in the test's folder.
std::string probe_fds(const TempDir &dir, const Where &where, std::vector<std::string> args,
                      std::function<void()> before_start = {})
{
    const std::string probe = dir.file("fd_probe");
    std::filesystem::copy_file(FD_PROBE, probe);
    DaemonRun run = command_run(where, probe + " " + dir.file("fds"), std::move(args));
    run.before_start = std::move(before_start);
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, 0) << o.syslog;
    EXPECT_TRUE(dir.exists("fds")) << "the daemon's user could not run " << probe << " in " << dir.path();
    return dir.read("fds");
}

std::string real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

class CommandStreams : public testing::TestWithParam<Where> {};

TEST_P(CommandStreams, AreDevNullAndNoOtherDaemonFileIsInherited)
{
    TempDir dir;
    std::string fds = probe_fds(dir, GetParam(), {});
    EXPECT_EQ(fds.rfind("0 /dev/null\n1 /dev/null\n2 /dev/null\n", 0), 0u) << fds;
    EXPECT_EQ(fds.find(real_path(dir.path())), std::string::npos) << "inherited a file of the daemon:\n" << fds;
}

// A descriptor that the daemon was started with, without close-on-exec (a
// shell's "7</etc/shadow"), never reaches a command: started by root, a
// file that only root may read.
TEST_P(CommandStreams, NoDescriptorTheDaemonInheritedIsPassedOn)
{
    TempDir dir;
    const std::string secret = dir.file("secret");
    dir.write("secret", "only root's\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    std::string fds = probe_fds(dir, GetParam(), {}, [&secret] {
        const int fd = open(secret.c_str(), O_RDONLY);
        if (fd == -1 || dup2(fd, 7) != 7 || close(fd) != 0)
            _exit(126);
    });
    EXPECT_EQ(fds, "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
}

TEST_P(CommandStreams, InDebugModeGoToTheDaemonsStandardError)
{
    TempDir dir;
    std::string fds = probe_fds(dir, GetParam(), {"-d"});
    const std::string stderr_file = real_path(dir.file("stderr"));
    EXPECT_EQ(fds.rfind("0 /dev/null\n1 " + stderr_file + "\n2 " + stderr_file + "\n", 0), 0u) << fds;
    EXPECT_EQ(count_lines(fds, real_path(dir.file("RC522.conf"))), 0) << fds;

    TempDir echo_dir;
    Outcome o = run_daemon(echo_dir, command_run(GetParam(), "echo out; echo err >&2", {"-d"}));
    EXPECT_NE(o.err.find(GetParam().tag_line ? "out\nerr\nExit\n" : "out\nerr\n"), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandStreams, EVERY_WHERE, row_name);

struct EnvironmentCase {
    const char *name;
    sim::TagSpec tag;
    Where where;
    std::string seen;   // TAG_UID, TAG_TYPE and a variable of the daemon's own
};

class CommandEnvironment : public testing::TestWithParam<EnvironmentCase> {};

// Each command has the tag in its environment, in place of what the daemon
// was started with, beside the rest of the daemon's environment.
TEST_P(CommandEnvironment, HoldsTheTagBesideTheDaemonsOwn)
{
    const EnvironmentCase &c = GetParam();
    TempDir dir;
    const std::string key = tag_key(c.tag.uid);
    const std::string command = "printf '%s %s %s\\n' \"$TAG_UID\" \"$TAG_TYPE\" \"$HOUSE\" > " + dir.file("env");
    DaemonRun run;
    run.config = base_config() + (c.where.tag_line ? key + " " : c.where.line) + command + "\n";
    run.scenario = tag_present(c.tag);
    run.before_start = [] {
        if (setenv("HOUSE", "kept", 1) != 0 || setenv("TAG_UID", "stale", 1) != 0 || unsetenv("TAG_TYPE") != 0)
            _exit(126);
    };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(dir.read("env"), c.seen + "\n") << o.syslog;
}

const std::vector<uint8_t> UID7{0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
const std::vector<uint8_t> UID10{0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18, 0x29};

sim::TagSpec with_atqa(sim::TagSpec tag, uint16_t atqa)
{
    tag.atqa = atqa;
    return tag;
}

INSTANTIATE_TEST_SUITE_P(
    Tags, CommandEnvironment,
    testing::Values(
        EnvironmentCase{"classic_4_bytes_by_its_line", sim::make_tag("t", {0x04, 0xa1, 0xb2, 0xc3}, sim::Memory::classic),
                        TAG_LINE, "04a1b2c3 0400 kept"},
        EnvironmentCase{"ultralight_7_bytes_by_its_line", sim::make_tag("t", UID7), TAG_LINE,
                        "04a1b2c3d4e5f6 4400 kept"},
        EnvironmentCase{"10_bytes_by_its_line", with_atqa(sim::make_tag("t", UID10), 0x8400), TAG_LINE,
                        "04a1b2c3d4e5f6071829 8400 kept"},
        EnvironmentCase{"new_tag_command", sim::make_tag("t", UID7), NEW_TAG, "04a1b2c3d4e5f6 4400 kept"},
        EnvironmentCase{"every_tag_command_for_a_new_tag", with_atqa(sim::make_tag("t", UID10), 0x8400), EVERY_TAG,
                        "04a1b2c3d4e5f6071829 8400 kept"}),
    row_name);

// Which commands run for a tag, and in which order: debug mode shows each
// command's output among the daemon's reports.  The hooks start after the
// tag's own handling and run beside each other, in no order of their own.
struct HandlingCase {
    const char *name;
    bool known;
    std::string settings;                // DIR stands for the test's folder
    std::string err;                     // in order, after "Type: 4400, Serial: 04a1b2c3d4e5f6\n"
    std::vector<std::string> hook_lines; // then, in any order
};

class TagHandling : public testing::TestWithParam<HandlingCase> {};

TEST_P(TagHandling, RunsTheCommandsOfTheTagInOrder)
{
    const HandlingCase &c = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + "NEW_TAG_PATH=" + dir.path() + "\n" + with_dir(c.settings, dir) +
                 (c.known ? "[04a1b2c3d4e5f6] echo tag line\n" : "");
    run.args = {"-d"};
    run.scenario = tag_present(sim::make_tag("t", UID7));
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    const std::string in_order = "Type: 4400, Serial: 04a1b2c3d4e5f6\n" + c.err;
    ASSERT_EQ(o.err.substr(0, in_order.size()), in_order) << o.err;
    std::vector<std::string> hook_lines = c.hook_lines;
    std::sort(hook_lines.begin(), hook_lines.end());
    EXPECT_EQ(sorted_lines(o.err.substr(in_order.size())), hook_lines) << o.err;
    EXPECT_EQ(count_lines(o.syslog, "daemon.err"), 0) << o.syslog;
}

const std::string NEW_REPORT = "New tag: type=4400 SNlen=7 SN=[04a1b2c3d4e5f6]\n";
// The new-tag command runs once the dump is whole.
const std::string BOTH = "NEW_TAG_COMMAND=echo new after $(wc -l < DIR/$TAG_UID.txt) dump lines\n"
                         "EVERY_TAG_COMMAND=echo every tag\n";

INSTANTIATE_TEST_SUITE_P(
    Settings, TagHandling,
    testing::Values(
        HandlingCase{"known_without_settings", true, "", "tag line\nExit\n", {}},
        HandlingCase{"new_without_settings", false, "", NEW_REPORT, {}},
        HandlingCase{"known_with_both", true, BOTH, "tag line\nExit\n", {"every tag"}},
        HandlingCase{"new_with_both", false, BOTH, NEW_REPORT, {"new after 4 dump lines", "every tag"}},
        HandlingCase{"known_with_the_new_tag_command", true, "NEW_TAG_COMMAND=echo new\n", "tag line\nExit\n", {}},
        HandlingCase{"new_with_the_every_tag_command", false, "EVERY_TAG_COMMAND=echo every tag\n", NEW_REPORT,
                     {"every tag"}}),
    row_name);

// A new tag's command runs at every sighting, also once its dump exists.
TEST(Command, TheNewTagCommandRunsAtEverySighting)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + "NEW_TAG_PATH=" + dir.path() + "\nNEW_TAG_COMMAND=echo \"$TAG_UID\" >> " +
                 dir.file("sightings") + "\n";
    sim::TagSpec tag = sim::make_tag("t", UID7);
    run.scenario = scenario_of({{tag, 0.1, 1.0}, {tag, 2.0, 3.0}}, 4.0);
    for (double at : {0.5, 2.5})
        insert_event(run.scenario, wait_command_at(at));
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(dir.read("sightings"), "04a1b2c3d4e5f6\n04a1b2c3d4e5f6\n");
    EXPECT_EQ(count_lines(o.syslog, "daemon.info New tag:"), 2) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "daemon.err"), 0) << o.syslog;
}

std::string sorted_words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    std::sort(words.begin(), words.end());
    std::string sorted;
    for (const std::string &word : words)
        sorted += (sorted.empty() ? "" : " ") + word;
    return sorted;
}

class CommandGroups : public testing::TestWithParam<Where> {};

// Started by root, every command runs as the UID= user with that user's
// groups from the group database, and none of root's.
TEST_P(CommandGroups, AreThoseOfTheUserInTheGroupDatabase)
{
    const std::string unavailable = user_database_unavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    TempDir dir;
    const std::string command =
        "id -u > " + dir.file("ids") + "; id -g >> " + dir.file("ids") + "; id -G > " + dir.file("groups");
    DaemonRun run = command_run(GetParam(), command);
    // Without GID=: the user's primary group.
    run.config = "UID=65534\n" + GetParam().line + command + "\n";
    run.users = &test_users();
    run.before_start = [] {
        if (!set_root_groups())
            _exit(126);
    };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(dir.read("ids"), "65534\n65534\n");
    EXPECT_EQ(sorted_words(dir.read("groups")),
              std::to_string(AUDIO_GID) + " " + std::to_string(SPI_GID) + " 65534");
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandGroups, EVERY_WHERE, row_name);

struct UserCase {
    const char *name;
    std::string ids;    // UID= and GID= lines
    std::string seen;   // HOME, USER and LOGNAME ("-" when unset), then SHELL
};

class CommandUser : public testing::TestWithParam<UserCase> {};

// Started by root as sudo leaves it, the daemon switches: the commands see
// the HOME, USER and LOGNAME of the UID= user from the user database, and
// none for a user without an entry; the rest of the environment stays.
TEST_P(CommandUser, IsTheSwitchedUserInTheEnvironment)
{
    const std::string unavailable = user_database_unavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    TempDir dir;
    // A folder that any of the users may write.
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.file("out").c_str(), 0777), 0);
    DaemonRun run = command_run(TAG_LINE, "echo \"${HOME--} ${USER--} ${LOGNAME--} $SHELL\" > " + dir.file("out/user"));
    run.config = GetParam().ids + run.config.substr(base_config().size());
    run.users = &test_users();
    run.before_start = [] {
        if (setenv("HOME", "/root", 1) != 0 || setenv("USER", "root", 1) != 0 || setenv("LOGNAME", "root", 1) != 0 ||
            setenv("SHELL", "/bin/bash", 1) != 0)
            _exit(126);
    };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(dir.read("out/user"), GetParam().seen + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Users, CommandUser,
    testing::Values(UserCase{"nobody", "UID=65534\n", "/nonexistent nobody nobody /bin/bash"},
                    UserCase{"another_user", "UID=4000\n", "/var/lib/member member member /bin/bash"},
                    UserCase{"without_an_entry", "UID=4001\nGID=4242\n", "- - - /bin/bash"}),
    row_name);

} // namespace
