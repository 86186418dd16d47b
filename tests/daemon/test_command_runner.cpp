// The command runner alone, without the loop: a started command leads a
// process group of its own with the tag in its environment, is looked at
// without waiting and killed with its group; and the child takes no lock
// between fork and exec, so that another thread holding one cannot hang it.

#include "command.h"
#include "command_testing.h"
#include "row_name.h"
#include "syslog_board.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

Tag door_tag()
{
    Tag tag;
    tag.tag_type = 0x4400;
    std::snprintf(tag.serial_hex, sizeof tag.serial_hex, "04a1b2c3");
    std::snprintf(tag.tag_key, sizeof tag.tag_key, "[04a1b2c3]");
    return tag;
}

// Looks until the command has ended; the harness's guard ends a child that
// would wait forever.
void wait_until_ended(RunningCommand &running)
{
    while (!command_ended(running))
        usleep(1000);
}

TEST(CommandRunner, ACommandGetsTheTagInPlaceOfInheritedValues)
{
    TempDir dir;
    Outcome o = run_on_syslog_board(dir, 0, [&] {
        if (setenv("TAG_UID", "stale", 1) != 0 || setenv("TAG_TYPE", "stale", 1) != 0 ||
            setenv("TAGWATCH_TEST", "kept", 1) != 0)
            return std::string("setenv failed\n");
        RunningCommand running;
        const std::string command = "echo \"$TAG_UID $TAG_TYPE $TAGWATCH_TEST\" > " + dir.file("env");
        if (!start_command(command.c_str(), door_tag(), running))
            return std::string("not started\n");
        wait_until_ended(running);
        return std::string();
    });
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.result, "");
    EXPECT_EQ(dir.read("env"), "04a1b2c3 4400 kept\n");
}

TEST(CommandRunner, ARunningCommandLeadsItsGroupAndIsKilledWithIt)
{
    TempDir dir;
    Outcome o = run_on_syslog_board(dir, 0, [&] {
        RunningCommand running;
        if (!start_command("exec sleep 600", door_tag(), running))
            return std::string("not started\n");
        std::string seen = getpgid(running.pid) == running.pid ? "leads its group\n" : "not its own group\n";
        seen += command_ended(running) ? "ended\n" : "running\n";
        kill_command(running);
        seen += kill(-running.pid, 0) == -1 && errno == ESRCH ? "group gone\n" : "group left\n";
        return seen;
    });
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.result, "leads its group\nrunning\ngroup gone\nerr Command of [04a1b2c3] killed at the time limit\n|");
}

// A hook past the time limit whose kill fails keeps its place: the kill is
// tried again at the next look, and the stop ends it; the failure is told
// once.  Kills fail with EPERM, as for a command that became another user's,
// the first so many times.
int failing_kills = 0;

int kill_unless_failing(pid_t pid, int signal_number)
{
    if (failing_kills > 0) {
        --failing_kills;
        errno = EPERM;
        return -1;
    }
    return kill(pid, signal_number);
}

struct FailedKillCase {
    const char *name;
    int failing_kills;
    bool stop;   // the daemon ends after the looks
    const char *log;
};

class FailedKill : public testing::TestWithParam<FailedKillCase> {};

TEST_P(FailedKill, KeepsTheHookUntilItIsKilled)
{
    const FailedKillCase &c = GetParam();
    TempDir dir;
    Outcome o = run_on_syslog_board(dir, 0, [&] {
        set_command_poll_limit(0);
        set_signal_sender(kill_unless_failing);
        failing_kills = c.failing_kills;
        const std::string hook = "echo $$ > " + dir.file("hook") + "; exec sleep 600";
        start_hook("EVERY_TAG_COMMAND=", hook.c_str(), door_tag());
        pid_t pid;
        while ((pid = std::atoi(dir.read("hook").c_str())) <= 0)
            usleep(1000);
        tend_hooks();
        tend_hooks();
        if (c.stop)
            end_all_commands();
        const bool gone = kill(pid, 0) == -1 && errno == ESRCH;
        (void)kill(-pid, SIGKILL);
        return std::string(gone ? "gone|" : "left|");
    });
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.result, c.log);
}

INSTANTIATE_TEST_SUITE_P(
    CommandRunner, FailedKill,
    testing::Values(FailedKillCase{"killed_at_the_next_look", 1, false,
                                   "gone|err Can't kill child process: Operation not permitted\n|"
                                   "err Command of EVERY_TAG_COMMAND for [04a1b2c3] killed at the time limit\n|"},
                    FailedKillCase{"killed_at_the_stop", 2, true,
                                   "gone|err Can't kill child process: Operation not permitted\n|"}),
    row_name);

// A board whose looks (idle sleeps, which a stop may cut short) wait for the
// hook: the first until the hook has ended (it then stays to be reaped), the
// second tells whether it was reaped meanwhile.
class HookWatchingBoard final : public SyslogBoard {
public:
    explicit HookWatchingBoard(const TempDir &dir) : dir_(dir) {}

    void idle_sleep_us(uint32_t) override
    {
        if (++looks_ == 1) {
            while ((hook_ = std::atoi(dir_.read("hook").c_str())) <= 0)
                usleep(1000);
            siginfo_t info;
            while (waitid(P_PID, static_cast<id_t>(hook_), &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
            }
        } else if (looks_ == 2) {
            log += kill(hook_, 0) == -1 && errno == ESRCH ? "hook reaped|" : "hook left|";
        }
    }

private:
    const TempDir &dir_;   // its file "hook" holds the hook's pid
    int looks_ = 0;
    pid_t hook_ = -1;
};

// While the pass waits for a tag line's command, a hook that ends is reaped
// (its outcome reported) at the next look, not left a zombie.
TEST(CommandRunner, AHookThatEndsIsReapedAtTheNextLookAtATagLinesCommand)
{
    TempDir dir;
    Outcome o = run_in_child(dir, [&](int fd) {
        HookWatchingBoard board(dir);
        set_board(board);
        set_command_poll_limit(2);
        Tag other = door_tag();
        std::snprintf(other.tag_key, sizeof other.tag_key, "[aa000001]");
        const std::string hook = "echo $$ > " + dir.file("hook") + "; exit 4";
        start_hook("EVERY_TAG_COMMAND=", hook.c_str(), other);
        run_command("exec sleep 600", door_tag());
        put_result(fd, board.log);
        return 0;
    });
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.result, "err Command of EVERY_TAG_COMMAND for [aa000001] exited with status 4\n|hook reaped|"
                        "err Command of [04a1b2c3] killed at the time limit\n|");
}

// A board whose syslog another thread may hold, as a thread of the daemon
// that is reporting holds its own locks.
class LockedBoard final : public SyslogBoard {
public:
    std::mutex lock;

    void syslog(int priority, const char *message) override
    {
        std::lock_guard<std::mutex> hold(lock);
        SyslogBoard::syslog(priority, message);
    }
};

// Another thread holds the board's syslog while the command is forked: a
// child that reported its failure itself would wait for it forever.  The
// lock is let go in the daemon as soon as fork has returned there.
std::atomic<bool> forked{false};

TEST(CommandRunner, TheChildTakesNoLockThatAnotherThreadHolds)
{
    TempDir dir;
    Outcome o = run_in_child(dir, [&](int fd) {
        LockedBoard board;
        set_board(board);
        const std::string no_shell = dir.file("no-such-shell");
        set_shell_path(no_shell.c_str());
        if (pthread_atfork(nullptr, [] { forked = true; }, nullptr) != 0)
            return 126;
        std::atomic<bool> locked{false};
        std::thread holder([&] {
            std::lock_guard<std::mutex> hold(board.lock);
            locked = true;
            while (!forked)
                usleep(100);
        });
        while (!locked)
            usleep(100);
        RunningCommand running;
        const bool started = start_command("true", door_tag(), running);
        holder.join();
        if (!started)
            return 125;
        wait_until_ended(running);
        put_result(fd, board.log);
        return 0;
    });
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.result, "err Can't run child process! ([04a1b2c3] true)\n|"
                        "err " + dir.file("no-such-shell") + ": No such file or directory\n|"
                        "err Command of [04a1b2c3] exited with status 127\n|");
}

} // namespace
