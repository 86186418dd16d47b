// The command branch: real shells and processes, under the time limit.

#include "daemon_harness.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const std::string KEY = "[04a1b2c3]";

sim::Scenario tag_present()
{
    return scenario_of({{sim::make_tag("t", {0x04, 0xa1, 0xb2, 0xc3}, sim::Memory::ultralight), 0, -1}}, 1000);
}

// One pass over a known tag whose line runs command.
DaemonRun known_tag(const std::string &command, std::vector<std::string> args = {})
{
    DaemonRun run;
    run.config = base_config() + "GPIO=17\n" + KEY + " " + command + "\n";
    run.args = std::move(args);
    run.scenario = tag_present();
    run.passes = 1;
    run.observe = true;
    run.speed = 10;
    return run;
}

const char *const HANDLED = "SELECT\ngpio 17 1\nHLTA\ngpio 17 0\n";

TEST(Command, ACommandThatEndsAtOnceGivesExitInDebugModeOnly)
{
    for (const std::string command : {"true", "exit 3", ""}) {
        for (bool debug_mode : {false, true}) {
            TempDir dir;
            Outcome o = run_daemon(dir, known_tag(command, debug_mode ? std::vector<std::string>{"-d"}
                                                                      : std::vector<std::string>{}));
            ASSERT_EQ(o.status, 0) << o.syslog;
            EXPECT_EQ(count_lines(o.err, "Exit"), debug_mode ? 1 : 0) << command;
            EXPECT_EQ(count_lines(o.err, "Killed"), 0) << command;
            EXPECT_NE(o.result.find(HANDLED), std::string::npos) << o.result;
            EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. " + KEY), 1);
        }
    }
}

// State of a process: its letter in /proc/PID/stat, or 'X' when it is gone.
char process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return 'X';
    size_t close_paren = text.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= text.size() ? '?' : text[close_paren + 2];
}

TEST(Command, AtTheLimitTheWholeCommandIsKilledAndTheLoopGoesOn)
{
    TempDir dir;
    // The shell starts a child of its own, then waits for it.
    DaemonRun run = known_tag("sleep 100 & echo $! > " + dir.file("grandchild") + "; wait", {"-d"});
    run.speed = 1;
    run.command_poll_limit = 300;  // 3 s: time enough for the shell to start its child under load
    run.passes = 2;
    run.after_loop = [](sim::SimBoard &, int fd) {
        // The shell has been reaped: the daemon has no child left.
        put_result(fd, waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD ? "no child\n" : "child left\n");
    };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(count_lines(o.err, "Killed"), 1) << o.err;
    EXPECT_EQ(count_lines(o.err, "Exit"), 0) << o.err;
    EXPECT_NE(o.result.find(std::string(HANDLED) + "REQA\n"), std::string::npos) << o.result;
    EXPECT_NE(o.result.find("no child\n"), std::string::npos) << o.result;
    pid_t grandchild = std::atoi(dir.read("grandchild").c_str());
    ASSERT_GT(grandchild, 0) << "the command did not start its child";
    char state = process_state(grandchild);
    EXPECT_TRUE(state == 'X' || state == 'Z') << "grandchild " << grandchild << " state " << state;
}

// The shell's path cannot be run: the child ends at once and never goes back
// into the daemon's loop (it would then write the result a second time).
TEST(Command, AShellThatCannotRunEndsTheChildAtOnce)
{
    TempDir dir;
    DaemonRun run = known_tag("echo hello", {"-d"});
    run.shell = dir.file("no-such-shell");
    run.after_loop = [](sim::SimBoard &, int fd) {
        put_result(fd, waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD ? "done, no child\n" : "child left\n");
    };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(count_lines(o.err, "Can't run child process! (" + KEY + " echo hello)"), 1) << o.err;
    EXPECT_EQ(count_lines(o.err, "Exit"), 1) << o.err;
    EXPECT_EQ(count_lines(o.result, "done, no child"), 1) << o.result;
    EXPECT_NE(o.result.find(HANDLED), std::string::npos) << o.result;
}

TEST(Command, AFailedForkIsReportedAndTheTagStillHalted)
{
    TempDir dir;
    DaemonRun run = known_tag("true");
    run.after_start = [](int, int fd) {
        // No more processes for the daemon's user.
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(126);
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        if (pid > 0) {
            waitpid(pid, nullptr, 0);
            put_result(fd, "fork works\n");
        }
    };
    Outcome o = run_daemon(dir, run);
    if (o.result.find("fork works") != std::string::npos)
        GTEST_SKIP() << "the process limit does not bind here";
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(count_lines(o.syslog, "daemon.err Can't run child process! (" + KEY + " true)"), 1) << o.syslog;
    EXPECT_NE(o.result.find(HANDLED), std::string::npos) << o.result;
}

// Descriptors the probe started with, "FD TARGET" per line.  The probe runs
// as the daemon's user, who may not reach the build (a checkout under /root):
// it runs a copy in the test's folder.
std::string probe_fds(const TempDir &dir, std::vector<std::string> args, std::string &err)
{
    const std::string probe = dir.file("fd_probe");
    std::filesystem::copy_file(FD_PROBE, probe);
    DaemonRun run = known_tag(probe + " " + dir.file("fds"), std::move(args));
    Outcome o = run_daemon(dir, run);
    err = o.err;
    EXPECT_EQ(o.status, 0) << o.syslog;
    EXPECT_TRUE(dir.exists("fds")) << "the daemon's user could not run " << probe << " in " << dir.path();
    return dir.read("fds");
}

std::string real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

TEST(Command, StandardStreamsAreDevNullAndNoOtherDaemonFileIsInherited)
{
    TempDir dir;
    std::string err;
    std::string fds = probe_fds(dir, {}, err);
    EXPECT_EQ(fds.rfind("0 /dev/null\n1 /dev/null\n2 /dev/null\n", 0), 0u) << fds;
    EXPECT_EQ(fds.find(real_path(dir.path())), std::string::npos) << "inherited a file of the daemon:\n" << fds;
}

TEST(Command, InDebugModeTheCommandWritesToTheDaemonsStandardError)
{
    TempDir dir;
    std::string err;
    std::string fds = probe_fds(dir, {"-d"}, err);
    const std::string stderr_file = real_path(dir.file("stderr"));
    EXPECT_EQ(fds.rfind("0 /dev/null\n1 " + stderr_file + "\n2 " + stderr_file + "\n", 0), 0u) << fds;
    EXPECT_EQ(count_lines(fds, real_path(dir.file("RC522.conf"))), 0) << fds;

    TempDir echo_dir;
    Outcome o = run_daemon(echo_dir, known_tag("echo out; echo err >&2", {"-d"}));
    EXPECT_NE(o.err.find("out\nerr\nExit\n"), std::string::npos) << o.err;
}

} // namespace
