// The polling loop: when a tag is handled, halted and the indicator driven.

#include "daemon_harness.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

const std::vector<uint8_t> UID7{0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
const std::string KEY7 = "[04a1b2c3d4e5f6]";

sim::TagSpec ultralight(const std::string &name = "t", std::vector<uint8_t> uid = UID7)
{
    return sim::make_tag(name, std::move(uid), sim::Memory::ultralight);
}

// The sleep of an empty pass comes only after a REQA that no tag answered:
// each "idle" stands between two REQA, and the run has some.
void expect_idle_only_without_answer(const std::string &log)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_GT(count_lines(log, "idle"), 0) << log;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "idle")
            continue;
        EXPECT_TRUE(i > 0 && lines[i - 1] == "REQA") << "line " << i << " of\n" << log;
        EXPECT_TRUE(i + 1 == lines.size() || lines[i + 1] == "REQA") << "line " << i << " of\n" << log;
    }
}

TEST(Loop, AKnownTagIsHandledOnceWhileItStaysAndAgainWhenItComesBack)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + "GPIO=17\n" + KEY7 + " echo run >> " + dir.file("runs") + "\n";
    run.scenario = scenario_of({{ultralight(), 0.1, 2.0}, {ultralight(), 3.0, -1}}, 5.0);
    for (double at : {1.0, 4.0})
        insert_event(run.scenario, wait_command_at(at));
    run.observe = true;
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(dir.read("runs"), "run\nrun\n");
    EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. " + KEY7), 2);
    // Pin high from selection to halt, once for each handling.
    EXPECT_EQ(count_lines(o.result, "HLTA"), 2);
    std::string handling = "SELECT\ngpio 17 1\nHLTA\ngpio 17 0\n";
    size_t first = o.result.find(handling);
    ASSERT_NE(first, std::string::npos) << o.result;
    EXPECT_NE(o.result.find(handling, first + 1), std::string::npos) << o.result;
    EXPECT_EQ(count_lines(o.result, "gpio 17 1"), 2);
    expect_idle_only_without_answer(o.result);
}

TEST(Loop, WithoutATagEveryPassSleeps200ms)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config();
    run.passes = 3;
    run.observe = true;
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.result, "REQA\nidle\nREQA\nidle\nREQA\nidle\n");
}

// How selection fails: the tag does not answer SELECT, or its BCC is wrong.
struct SelectionFault {
    const char *name;
    bool mute;
};

class FailedSelection : public testing::TestWithParam<SelectionFault> {};

// Selection fails at every try: the pin stays low, no halt, and the next
// pass follows at once (the tag, back to idle, ignores that REQA).
TEST_P(FailedSelection, LeavesThePinLowAndSendsNoHalt)
{
    const bool mute = GetParam().mute;
    TempDir dir;
    sim::TagSpec tag = ultralight();
    (mute ? tag.mute_select_level : tag.bad_bcc_level) = 1;
    DaemonRun run;
    run.config = base_config() + "GPIO=17\n";
    run.scenario = scenario_of({{tag, 0, -1}}, 100);
    run.passes = 5;
    run.observe = true;
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(count_lines(o.result, "REQA"), 5) << o.result;
    EXPECT_EQ(count_lines(o.result, "ANTICOLL"), 3) << o.result;
    EXPECT_EQ(o.result.find("HLTA"), std::string::npos) << o.result;
    const std::string failed_step = mute ? "SELECT\n" : "ANTICOLL\n";
    EXPECT_EQ(o.result.find(failed_step + "idle"), std::string::npos) << o.result;
    EXPECT_NE(o.result.find(failed_step + "REQA"), std::string::npos) << o.result;
    expect_idle_only_without_answer(o.result);
    // The pin was opened low and is never driven.
    EXPECT_EQ(count_lines(o.result, "gpio"), 0) << o.result;
    EXPECT_EQ(count_lines(o.syslog, "New tag"), 0);
}

INSTANTIATE_TEST_SUITE_P(Loop, FailedSelection,
                         testing::Values(SelectionFault{"mute_select", true}, SelectionFault{"bad_bcc", false}),
                         row_name);

// Two tags with different ATQA answer REQA together: the request reports a
// collision, selection still picks one, and its type is not known (0).
TEST(Loop, ACollisionStillSelectsATag)
{
    TempDir dir;
    sim::TagSpec classic = sim::make_tag("c", {0x11, 0x22, 0x33, 0x44}, sim::Memory::classic);
    DaemonRun run;
    run.config = base_config();
    run.scenario = scenario_of({{ultralight("u"), 0, -1}, {classic, 0, -1}}, 100);
    run.passes = 4;
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(count_lines(o.syslog, "daemon.info New tag: type=0000 SNlen="), 1) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "daemon.info New tag:"), 2) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "SN=[11223344]"), 1) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "SN=" + KEY7), 1) << o.syslog;
}

// After an Ultralight was handled, a Classic and another Ultralight answer
// one request: that pass's type is not known, never the earlier pass's 4400.
// The Classic wins the anticollision (UID0 0x11 against the cascade tag
// 0x88: bit 0 collides, and the tag with a 1 there goes on); the other
// Ultralight follows alone, with its own type.
TEST(Loop, ACollidedRequestHasNoTypeOfAnEarlierPass)
{
    TempDir dir;
    sim::TagSpec classic = sim::make_tag("c", {0x11, 0x22, 0x33, 0x44}, sim::Memory::classic);
    sim::TagSpec other = ultralight("v", {0x04, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
    DaemonRun run;
    run.config = base_config();
    run.scenario = scenario_of({{ultralight("u"), 0.1, -1}, {classic, 1.0, -1}, {other, 1.0, -1}}, 2.0);
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.syslog, "daemon.info New tag: type=4400 SNlen=7 SN=" + KEY7 + "\n" +
                            "daemon.info New tag: type=0000 SNlen=4 SN=[11223344]\n"
                            "daemon.info New tag: type=4400 SNlen=7 SN=[04102030405060]\n");
}

TEST(Loop, DebugModeShowsEachSelectedTagOnStandardError)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config();
    run.args = {"-d"};
    run.scenario = scenario_of({{ultralight(), 0, -1}}, 100);
    run.passes = 2;
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "Type: 4400, Serial: 04a1b2c3d4e5f6\nNew tag: type=4400 SNlen=7 SN=" + KEY7 + "\n");
    EXPECT_EQ(o.syslog, "");
}

TEST(Loop, WithoutAnIndicatorNoPinIsWritten)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + "GPIO=28\n";
    run.scenario = scenario_of({{ultralight(), 0, -1}}, 100);
    run.passes = 2;
    run.observe = true;
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(count_lines(o.result, "HLTA"), 1) << o.result;
    EXPECT_EQ(o.result.find("gpio"), std::string::npos) << o.result;
}

} // namespace
