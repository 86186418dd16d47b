// The hooks in the background (EVERY_TAG_COMMAND= here): one that hangs holds
// up no tag and is killed with its group at the limit; at most four run at
// once.  Virtual time throughout: the clock holds until a hook has written
// what the test needs.

#include "daemon_harness.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int LIMIT_POLLS = 300;   // 3 s
constexpr double PASS_S = 0.25;    // the idle sleep, a request and a tag's power-up, with room

sim::TagSpec tag_of(const std::string &name, uint8_t last)
{
    return sim::make_tag(name, {0x0a, 0x00, 0x00, last});
}

// The tag's serial number as its commands see it, and its key.
std::string hex_of(uint8_t last)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0a0000%02x", last);
    return hex;
}

std::string key_of(uint8_t last)
{
    return "[" + hex_of(last) + "]";
}

// The virtual times of the trace's lines that end in event.
std::vector<double> times_of(const std::string &trace, const std::string &event)
{
    std::istringstream lines(trace);
    std::vector<double> times;
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.find(' ');
        if (space != std::string::npos && line.substr(space + 1) == event)
            times.push_back(std::atof(line.c_str()));
    }
    return times;
}

// Tag a comes at 0.1 s, tag b at 1 s; each one's hook starts a child that
// would sleep for ten minutes, and waits for it.
TEST(Hooks, AHungHookHoldsUpNoTagAndIsKilledWithItsGroupAtTheLimit)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + "GPIO=17\nEVERY_TAG_COMMAND=sleep 600 & echo $! > " + dir.path() +
                 "/sleep-$TAG_UID; wait\n";
    run.args = {"-d"};
    run.scenario = scenario_of({{tag_of("a", 1), 0.1, -1}, {tag_of("b", 2), 1.0, -1}}, 6.0);
    insert_event(run.scenario, wait_file_at(0.5, dir.file("sleep-" + hex_of(1))));
    insert_event(run.scenario, wait_file_at(1.5, dir.file("sleep-" + hex_of(2))));
    run.command_poll_limit = LIMIT_POLLS;
    run.trace = true;
    std::string before_the_limit;
    run.before_pass = [&](sim::SimBoard &board) {
        if (!before_the_limit.empty() || board.now_ns() < 3'000'000'000)
            return;
        const pid_t first = std::atoi(dir.read("sleep-" + hex_of(1)).c_str());
        before_the_limit = first > 0 && kill(first, 0) == 0 ? "running at 3 s\n" : "gone at 3 s\n";
    };
    run.after_loop = [&](sim::SimBoard &, int fd) {
        put_result(fd, before_the_limit + (no_child_left() ? "no child\n" : "child left\n"));
    };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    const std::string trace = dir.read("trace");
    const std::vector<double> entered = times_of(trace, "enter b");
    const std::vector<double> handled = times_of(trace, "gpio 17 1");
    ASSERT_EQ(entered.size(), 1u) << trace;
    ASSERT_EQ(handled.size(), 2u) << trace;
    EXPECT_LT(handled[1] - entered[0], PASS_S) << trace;
    EXPECT_EQ(o.result, "running at 3 s\nno child\n");
    for (uint8_t last = 1; last <= 2; ++last) {
        EXPECT_EQ(count_lines(o.syslog, "daemon.err Command of EVERY_TAG_COMMAND for " + key_of(last) +
                                            " killed at the time limit"),
                  1)
            << o.syslog;
        const pid_t grandchild = std::atoi(dir.read("sleep-" + hex_of(last)).c_str());
        ASSERT_GT(grandchild, 0);
        const char state = state_once_ended(grandchild);
        EXPECT_TRUE(state == 'X' || state == 'Z') << "the hook's child " << grandchild << " is " << state;
    }
    EXPECT_EQ(count_lines(o.syslog, "daemon.err"), 2) << o.syslog;
    // A hook has no line of debug mode's own.
    EXPECT_EQ(count_lines(o.err, "Killed"), 0) << o.err;
    EXPECT_EQ(count_lines(o.err, "Exit"), 0) << o.err;
}

class FiveHooks : public testing::TestWithParam<bool> {};

// Five tags one after the other, each one's hook running on: the fifth is
// not run, in either mode a line in syslog.  Once the first is killed at the
// limit (3.1 s), a sixth tag's hook runs again.
TEST_P(FiveHooks, TheFifthIsNotRunUntilOthersHaveEnded)
{
    const bool debug_mode = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + "EVERY_TAG_COMMAND=echo started > " + dir.path() +
                 "/started-$TAG_UID; exec sleep 600\n";
    if (debug_mode)
        run.args = {"-d"};
    // Half a second apart, more than a pass: each tag comes alone.  The clock
    // holds until each of the four has started.
    std::vector<Presence> presences;
    for (uint8_t last = 1; last <= 5; ++last)
        presences.push_back({tag_of("t" + std::to_string(last), last), 0.5 * last - 0.4, -1});
    presences.push_back({tag_of("t6", 6), 4.0, -1});
    run.scenario = scenario_of(presences, 5.0);
    for (uint8_t last = 1; last <= 4; ++last)
        insert_event(run.scenario, wait_file_at(0.5 * last - 0.1, dir.file("started-" + hex_of(last))));
    insert_event(run.scenario, wait_file_at(4.3, dir.file("started-" + hex_of(6))));
    run.command_poll_limit = LIMIT_POLLS;
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "daemon.err Command of EVERY_TAG_COMMAND for " + key_of(5) +
                                        " not run: 4 commands still running"),
              1)
        << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "not run"), 1) << o.syslog;
    EXPECT_EQ(count_lines(o.err, "not run"), 0) << o.err;
    EXPECT_EQ(count_lines(o.syslog, "killed at the time limit"), 4) << o.syslog;
    EXPECT_FALSE(dir.exists("started-" + hex_of(5)));
    EXPECT_TRUE(dir.exists("started-" + hex_of(6)));
}

INSTANTIATE_TEST_SUITE_P(Modes, FiveHooks, testing::Bool(), mode_name);

} // namespace
