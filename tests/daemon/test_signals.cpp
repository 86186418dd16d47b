// The daemon's signals.  Stopped by SIGTERM, SIGINT or SIGHUP, it leaves
// nothing of its commands running and ends by that signal; SIGCHLD that it
// inherited as ignored loses no outcome; and a command starts with every
// signal at its default and none blocked, whatever the daemon was started
// with.

#include "daemon_harness.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <tuple>

namespace {

const std::string KEY = "[04a1b2c3]";

sim::TagSpec tag4()
{
    return sim::make_tag("t", {0x04, 0xa1, 0xb2, 0xc3});
}

// A tag line's command, waited for within the pass, or a hook in the
// background.
struct Site {
    const char *name;
    std::string line;   // before the command
};

const Site TAG_LINE{"tag_line", KEY + " "};
const Site HOOK{"hook", "EVERY_TAG_COMMAND="};

struct StopCase {
    const char *name;
    int signal_number;
};

class StopSignal : public testing::TestWithParam<std::tuple<StopCase, Site>> {};

// The command starts a child that would sleep for ten minutes, then has its
// daemon signalled; the clock holds until the signal has been sent.
TEST_P(StopSignal, KillsEveryCommandsGroupAndEndsTheDaemonByTheSignal)
{
    const auto &[c, site] = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + site.line + "sleep 600 & echo $! > " + dir.file("sleep") + "; echo $$ > " +
                 dir.file("group") + "; kill -" + std::to_string(c.signal_number) + " $PPID; echo > " +
                 dir.file("signalled") + "; wait\n";
    run.args = {"-d"};
    run.scenario = scenario_of({{tag4(), 0, -1}}, 100);
    insert_event(run.scenario, wait_file_at(0.5, dir.file("signalled")));
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, 128 + c.signal_number) << o.err << o.syslog;
    const pid_t group = std::atoi(dir.read("group").c_str());
    ASSERT_GT(group, 0) << "the command did not start";
    EXPECT_EQ(running_in_group_once_ended(group), "") << "left running in the command's group " << group;
    // Ended, not timed out: no outcome line, no "Killed".
    EXPECT_EQ(count_lines(o.syslog, "daemon.err"), 0) << o.syslog;
    EXPECT_EQ(count_lines(o.err, "Killed"), 0) << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignal,
    testing::Combine(testing::Values(StopCase{"sigterm", SIGTERM}, StopCase{"sigint", SIGINT},
                                     StopCase{"sighup", SIGHUP}),
                     testing::Values(TAG_LINE, HOOK)),
    [](const testing::TestParamInfo<std::tuple<StopCase, Site>> &row) {
        return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
    });

// A stop while a tag line's command runs takes the hooks of earlier tags
// along: tag a's hook still runs when tag b's command has the daemon
// stopped.
TEST(Signals, AStopDuringATagLinesCommandKillsTheHooksToo)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + "EVERY_TAG_COMMAND=echo $$ > " + dir.file("hook") + "; exec sleep 600\n" + KEY +
                 " echo $$ > " + dir.file("group") + "; kill -TERM $PPID; echo > " + dir.file("signalled") +
                 "; exec sleep 600\n";
    const sim::TagSpec first = sim::make_tag("a", {0x0a, 0x00, 0x00, 0x01});
    run.scenario = scenario_of({{first, 0.1, -1}, {tag4(), 1.0, -1}}, 100);
    insert_event(run.scenario, wait_file_at(0.5, dir.file("hook")));
    insert_event(run.scenario, wait_file_at(1.5, dir.file("signalled")));
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, 128 + SIGTERM) << o.syslog;
    for (const char *pid_file : {"hook", "group"}) {
        const pid_t group = std::atoi(dir.read(pid_file).c_str());
        ASSERT_GT(group, 0) << pid_file << " did not start";
        EXPECT_EQ(running_in_group_once_ended(group), "") << "left running in the group of " << pid_file;
    }
}

// The tag handled once, with these commands; the clock holds until they
// have ended.
DaemonRun handled_with(const std::string &commands)
{
    DaemonRun run;
    run.config = base_config() + commands;
    run.scenario = scenario_of({{tag4(), 0, -1}}, 1.0);
    insert_event(run.scenario, wait_command_at(0.5));
    insert_event(run.scenario, wait_command_at(0.6));
    return run;
}

// Ignored, SIGCHLD would have the kernel reap each command before the
// daemon could see its end.
TEST(Signals, SigchldIgnoredAtStartLosesNoOutcome)
{
    TempDir dir;
    DaemonRun run = handled_with(KEY + " exit 3\nEVERY_TAG_COMMAND=exit 5\n");
    run.before_start = [] {
        if (signal(SIGCHLD, SIG_IGN) == SIG_ERR)
            _exit(126);
    };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(o.syslog, "daemon.info Found param. EVERY_TAG_COMMAND=exit 5\n"
                        "daemon.info Found param. " + KEY + " exit 3\n"
                        "daemon.err Command of " + KEY + " exited with status 3\n"
                        "daemon.err Command of EVERY_TAG_COMMAND for " + KEY + " exited with status 5\n");
}

class CommandSignals : public testing::TestWithParam<Site> {};

// The daemon starts with signals ignored and blocked (as a shell or a
// service manager may leave them) and handles its stop signals: none of it
// reaches the command.
TEST_P(CommandSignals, AreAllAtTheirDefaultsAndNoneIsBlocked)
{
    TempDir dir;
    DaemonRun run = handled_with(GetParam().line + "grep -E '^Sig(Blk|Ign):' /proc/self/status > " +
                                 dir.file("signals") + "\n");
    run.before_start = [] {
        sigset_t blocked;
        if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || signal(SIGUSR1, SIG_IGN) == SIG_ERR ||
            signal(SIGHUP, SIG_IGN) == SIG_ERR || sigemptyset(&blocked) != 0 || sigaddset(&blocked, SIGUSR2) != 0 ||
            sigaddset(&blocked, SIGTERM) != 0 || sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0)
            _exit(126);
    };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(dir.read("signals"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandSignals, testing::Values(TAG_LINE, HOOK), row_name);

} // namespace
