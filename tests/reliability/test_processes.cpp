// Commands that misuse their process: flood or close their output, read their
// input, kill their own process group, stop themselves.  Whatever they do,
// the daemon notices their end (or kills them at the limit), goes on with the
// tag, and is left as the one process of the run.

#include "daemon_harness.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string KEY = "[04a1b2c3]";
const char *const HANDLED = "SELECT\ngpio 17 1\nHLTA\ngpio 17 0\n";

// After the pass, in the daemon's process: does it have a child left, and
// is anything left of the command's process group (the shell's pid, which
// the command wrote into the file "group")?
std::string leftovers(const TempDir &dir)
{
    std::string text = no_child_left() ? "no child" : "child left";
    const pid_t group = std::atoi(dir.read("group").c_str());
    if (group <= 0)
        return text + ", no group written";
    return text + ", " + std::to_string(states_in_group(group).size()) + " in the command's group";
}

struct CommandCase {
    std::string name;
    std::string command;     // after writing DIR/group, followed by "; echo done > DIR/done"
    bool gets_done = true;   // reaches that end
    bool outlives_limit = false;
    std::string outcome = "";   // the syslog line of a command that did not succeed
};

class MisbehavingCommand : public testing::TestWithParam<std::tuple<CommandCase, bool>> {};

TEST_P(MisbehavingCommand, EndsOrIsKilledAndTheDaemonGoesOnAlone)
{
    const CommandCase &c = std::get<0>(GetParam());
    const bool debug_mode = std::get<1>(GetParam());
    TempDir dir;
    DaemonRun run;
    // One write of a builtin: no process of the shell's own is left
    // running once the number is in the file.
    const std::string command =
        "echo $$ > " + dir.file("group") + "; " + c.command + "; echo done > " + dir.file("done");
    run.config = base_config() + "GPIO=17\n" + KEY + " " + command + "\n";
    if (debug_mode)
        run.args = {"-d"};
    run.scenario = scenario_of({{sim::make_tag("t", {0x04, 0xa1, 0xb2, 0xc3}), 0, -1}}, 1000);
    // No real time counts towards the limit: the virtual clock holds, once
    // the command runs, until it has ended, or, for one that never ends by
    // itself, until it has written its group.  Then the limit comes.
    insert_event(run.scenario, c.outlives_limit ? wait_file_at(0.5, dir.file("group")) : wait_command_at(0.5));
    run.passes = 1;
    run.observe = true;
    run.before_start = [] {
        // A group of its own: should the command's kill reach the daemon's
        // group, it ends this run only.
        setpgid(0, 0);
        // Standard input that never ends: a command that inherited it would
        // wait on it for ever.
        int never_ends[2];
        if (pipe2(never_ends, O_CLOEXEC) == -1 || dup2(never_ends[0], STDIN_FILENO) == -1)
            _exit(126);
    };
    run.after_loop = [&dir](sim::SimBoard &, int fd) { put_result(fd, "\n" + leftovers(dir) + "\n"); };

    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_NE(o.result.find(HANDLED), std::string::npos) << o.result;
    EXPECT_NE(o.result.find("\nno child, 0 in the command's group\n"), std::string::npos) << o.result;
    EXPECT_EQ(dir.read("done"), c.gets_done ? "done\n" : "<missing>");
    EXPECT_EQ(count_lines(o.syslog, "daemon.err"), c.outcome.empty() ? 0 : 1) << o.syslog;
    if (!c.outcome.empty()) {
        EXPECT_EQ(count_lines(o.syslog, "daemon.err Command of " + KEY + " " + c.outcome), 1) << o.syslog;
    }
    if (debug_mode) {
        EXPECT_EQ(count_lines(o.err, "Exit"), c.outlives_limit ? 0 : 1);
        EXPECT_EQ(count_lines(o.err, "Killed"), c.outlives_limit ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, MisbehavingCommand,
    testing::Combine(
        testing::Values(
            CommandCase{"FloodsItsOutput", "yes | head -c 10000000"},
            CommandCase{"FloodsItsErrors", "head -c 10000000 /dev/zero >&2"},
            CommandCase{"ClosesItsStreams", "exec 0<&- 1>&- 2>&-; echo lost; echo lost >&2"},
            CommandCase{"ReadsItsInput", "cat"},
            CommandCase{"KillsItsOwnGroup", "kill -KILL 0", false, false, "ended by signal 9"},
            CommandCase{"StopsItself", "kill -STOP $$", false, true, "killed at the time limit"}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<CommandCase, bool>> &row) {
        return std::get<0>(row.param).name + (std::get<1>(row.param) ? "InDebugMode" : "");
    });

} // namespace
