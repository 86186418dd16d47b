// The presence of handled tags: a tag that stays is handled once, one that
// comes back before the gone time is the same presence, and a tag that has
// left is told once ("Gone:" and TAG_REMOVED_COMMAND=), each on its own.

#include "command.h"
#include "daemon_harness.h"
#include "loopback_port.h"
#include "mfrc522.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

const std::vector<uint8_t> UID4{0x04, 0xa1, 0xb2, 0xc3};
const std::vector<uint8_t> UID7{0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
const std::vector<uint8_t> UID10{0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x17, 0x28, 0x39};

// The clock holds at every look at a command from from_s to to_s until the
// commands then running have ended: each command ends at its first look,
// however long it takes to start.  A hold that came only now and then would
// let a quick command end a few looks before it, and the virtual time that
// its pass took, and with it the phase of every pass after it, would depend
// on how soon the machine ran it.
void hold_for_commands(sim::Scenario &scenario, double from_s, double to_s)
{
    const double look_s = COMMAND_POLL_US / 1e6;
    for (int i = 0; from_s + i * look_s < to_s; ++i)
        scenario.events.push_back(wait_command_at(from_s + i * look_s));
    // As insert_event puts each: after every event of the same time.
    std::stable_sort(scenario.events.begin(), scenario.events.end(),
                     [](const sim::Event &a, const sim::Event &b) { return a.time_s < b.time_s; });
}

// Takes the start of every pass and finds the pass in which "Gone: KEY" was
// written: the result is "told AT PASS LAST", the start of that pass, the
// length of the one before it and the start of the last pass that began
// before left_s, when the tag left, in seconds; or "never told".
void watch_gone(DaemonRun &run, const TempDir &dir, const std::string &key, double left_s)
{
    auto starts = std::make_shared<std::vector<double>>();
    auto told_before = std::make_shared<size_t>(0);
    run.before_pass = [starts, told_before, &dir, key](sim::SimBoard &board) {
        if (*told_before == 0 && dir.read("stderr").find("Gone: " + key + "\n") != std::string::npos)
            *told_before = starts->size();
        starts->push_back(static_cast<double>(board.now_ns()) / 1e9);
    };
    run.after_loop = [starts, told_before, left_s](sim::SimBoard &, int fd) {
        if (*told_before < 2)
            return put_result(fd, "never told");
        const double at = (*starts)[*told_before - 1];
        const auto after_leaving = std::lower_bound(starts->begin(), starts->end(), left_s);
        const double last = after_leaving == starts->begin() ? 0 : *(after_leaving - 1);
        put_result(fd, "told " + std::to_string(at) + " " + std::to_string(at - (*starts)[*told_before - 2]) + " " +
                           std::to_string(last));
    };
}

// When the tag was told gone, from watch_gone's result; false when it never was.
struct ToldGone {
    double at_s;         // the start of the pass that told it
    double pass_s;       // the length of the pass before
    double last_in_s;    // the start of the last pass that began with the tag in the field
};

bool told_gone(const Outcome &o, ToldGone &told)
{
    return std::sscanf(o.result.c_str(), "told %lf %lf %lf", &told.at_s, &told.pass_s, &told.last_in_s) == 3;
}

struct LyingCase {
    const char *name;
    sim::TagSpec tag;
    std::string settings;     // the presence lines of the configuration
    double gone_s;            // the gone time they give
    std::string removed;      // what the removal command leaves; empty: none runs
    std::string invalid{};    // the value reported as invalid
};

class LyingTag : public testing::TestWithParam<LyingCase> {};

constexpr double ENTER_S = 0.1;
constexpr double LEAVE_S = 60.1;

// A tag lies on the reader for a minute and leaves: handled once, told gone
// once, in the pass that follows the gone time after its last answer.  That
// pass begins no more than a pass after the time it left plus the gone time.
// It may begin earlier than that by more than a pass: the tag may leave in
// the midst of a check, which then goes unanswered, so that its last answer
// came at the end of the pass before that one, an idle wait before the start
// of the last pass that began with it in the field.  The told pass begins
// its request and check (a pass less its idle wait) before the check that
// tells it, the gone time after that answer.
TEST_P(LyingTag, IsHandledOnceAndToldGoneOnceWithinTheGoneTimeAndAPass)
{
    const LyingCase &c = GetParam();
    TempDir dir;
    const std::string key = tag_key(c.tag.uid);
    DaemonRun run;
    run.config = base_config() + key + " echo run >> " + dir.file("runs") + "\n" + with_dir(c.settings, dir);
    run.args = {"-d"};
    const double end_s = LEAVE_S + c.gone_s + 2;
    run.scenario = scenario_of({{c.tag, ENTER_S, LEAVE_S}}, end_s);
    hold_for_commands(run.scenario, 0, end_s);
    watch_gone(run, dir, key, LEAVE_S);
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    ToldGone told;
    ASSERT_TRUE(told_gone(o, told)) << o.err;
    EXPECT_GE(told.at_s, told.last_in_s + c.gone_s - told.pass_s);
    EXPECT_LE(told.at_s, LEAVE_S + c.gone_s + told.pass_s);
    EXPECT_EQ(dir.read("runs"), "run\n");
    EXPECT_EQ(count_lines(o.err, "Type: "), 1) << o.err;
    EXPECT_EQ(count_lines(o.err, "Gone: "), 1) << o.err;
    EXPECT_EQ(count_lines(o.err, "Gone: " + key), 1) << o.err;
    EXPECT_EQ(dir.read("removed"), c.removed.empty() ? "<missing>" : c.removed);
    EXPECT_EQ(count_lines(o.err, "Invalid TAG_GONE_MS: "), c.invalid.empty() ? 0 : 1) << o.err;
    if (!c.invalid.empty()) {
        EXPECT_EQ(count_lines(o.err, "Invalid TAG_GONE_MS: " + c.invalid), 1) << o.err;
    }
}

const std::string REMOVAL = "TAG_REMOVED_COMMAND=echo \"$TAG_UID $TAG_TYPE\" >> DIR/removed\n";

std::vector<LyingCase> lying_cases()
{
    const sim::TagSpec classic4 = sim::make_tag("t", UID4, sim::Memory::classic);
    const sim::TagSpec ultralight7 = sim::make_tag("t", UID7, sim::Memory::ultralight);
    const sim::TagSpec ultralight10 = sim::make_tag("t", UID10, sim::Memory::ultralight);
    return {
        {"uid_4_the_default_gone_time", classic4, REMOVAL, 1.0, "04a1b2c3 0400\n"},
        {"uid_7_gone_after_2500_ms", ultralight7, REMOVAL + "TAG_GONE_MS=2500\n", 2.5, "04a1b2c3d4e5f6 4400\n"},
        {"uid_10_gone_after_100_ms", ultralight10, REMOVAL + "TAG_GONE_MS=100\n", 0.1,
         "04a1b2c3d4e5f6172839 4400\n"},
        {"gone_after_60000_ms", ultralight7, REMOVAL + "TAG_GONE_MS=60000\n", 60, "04a1b2c3d4e5f6 4400\n"},
        {"the_gone_time_alone_tracks_too", ultralight7, "TAG_GONE_MS=500\n", 0.5, ""},
        {"gone_time_99_is_the_default", ultralight7, REMOVAL + "TAG_GONE_MS=99\n", 1.0, "04a1b2c3d4e5f6 4400\n",
         "99"},
        {"gone_time_60001_is_the_default", ultralight7, REMOVAL + "TAG_GONE_MS=60001\n", 1.0,
         "04a1b2c3d4e5f6 4400\n", "60001"},
        {"gone_time_not_a_number_is_the_default", ultralight7, REMOVAL + "TAG_GONE_MS=1s\n", 1.0,
         "04a1b2c3d4e5f6 4400\n", "1s"},
    };
}

INSTANTIATE_TEST_SUITE_P(Presence, LyingTag, testing::ValuesIn(lying_cases()), row_name);

struct AwayCase {
    const char *name;
    int gone_ms;
    bool handled_again;
};

class AwayTag : public testing::TestWithParam<AwayCase> {};

constexpr int WOBBLES = 3;

// A known tag leaves for 300 ms, three times.  Within the gone time it is the
// same presence: not handled again, and when a request finds it again it is
// selected and halted at once, with no "Type:" line, no indicator, no lookup
// and no command.  (A tag back between a pass's request and its check is
// found by the check: the wobbles are a third of a pass apart in phase, so
// that the request finds the tag at least once.)  After the gone time it is
// told gone and handled anew each time.
TEST_P(AwayTag, IsTheSamePresenceWithinTheGoneTime)
{
    const AwayCase &c = GetParam();
    TempDir dir;
    const sim::TagSpec tag = sim::make_tag("t", UID4, sim::Memory::ultralight);
    DaemonRun run;
    run.config = with_dir(base_config() + "GPIO=17\n" + tag_key(UID4) + " echo run >> DIR/runs\n" +
                              "EVERY_TAG_COMMAND=echo every >> DIR/every\n" +
                              "TAG_REMOVED_COMMAND=echo removed >> DIR/removed\n" +
                              "TAG_GONE_MS=" + std::to_string(c.gone_ms) + "\n",
                          dir);
    run.args = {"-d"};
    run.observe = true;
    std::vector<Presence> presences;
    double enter_s = 0.1;
    for (int i = 0; i <= WOBBLES; ++i) {
        const double leave_s = 2.0 + 1.08 * i;
        presences.push_back({tag, enter_s, i < WOBBLES ? leave_s : -1});
        enter_s = leave_s + 0.3;
    }
    run.scenario = scenario_of(presences, 7.0);
    hold_for_commands(run.scenario, 0, 7.0);
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    const int handlings = c.handled_again ? 1 + WOBBLES : 1;
    std::string runs, every, removed;
    for (int i = 0; i < handlings; ++i) {
        runs += "run\n";
        every += "every\n";
        if (i > 0)
            removed += "removed\n";
    }
    EXPECT_EQ(dir.read("runs"), runs);
    EXPECT_EQ(dir.read("every"), every);
    EXPECT_EQ(dir.read("removed"), removed.empty() ? "<missing>" : removed);
    EXPECT_EQ(count_lines(o.err, "Type: "), handlings) << o.err;
    EXPECT_EQ(count_lines(o.err, "Gone: "), handlings - 1) << o.err;
    EXPECT_EQ(count_lines(o.syslog, "Found param. " + tag_key(UID4)), handlings) << o.syslog;
    EXPECT_EQ(count_lines(o.result, "gpio 17 1"), handlings) << o.result;
    // Found again by the request: halted at once, the pin left low.
    const bool found_again = o.result.find("REQA\nANTICOLL\nSELECT\nHLTA\n") != std::string::npos;
    EXPECT_EQ(found_again, !c.handled_again) << o.result;
}

INSTANTIATE_TEST_SUITE_P(Presence, AwayTag,
                         testing::Values(AwayCase{"within_1000_ms", 1000, false},
                                         AwayCase{"after_200_ms", 200, true}),
                         row_name);

// A configuration whose every tag line and removal writes the tag's UID.
std::string uid_logging_config(const TempDir &dir, const std::vector<std::vector<uint8_t>> &known)
{
    std::string config = base_config() + "TAG_REMOVED_COMMAND=echo $TAG_UID >> DIR/removed\n";
    for (const std::vector<uint8_t> &uid : known)
        config += tag_key(uid) + " echo $TAG_UID >> DIR/runs\n";
    return with_dir(config, dir);
}

// Two tags lie on the reader; each leaves on its own and is told gone on its
// own, and the other is not handled again meanwhile.
TEST(TagPresence, TwoTagsLeaveEachOnItsOwn)
{
    TempDir dir;
    const sim::TagSpec first = sim::make_tag("a", UID4, sim::Memory::classic);
    const sim::TagSpec second = sim::make_tag("b", UID7, sim::Memory::ultralight);
    DaemonRun run;
    run.config = uid_logging_config(dir, {UID4, UID7});
    run.args = {"-d"};
    run.scenario = scenario_of({{first, 0.1, 4.5}, {second, 0.5, 3.0}}, 7.0);
    hold_for_commands(run.scenario, 0, 7.0);
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(dir.read("runs"), uid_hex(UID4) + "\n" + uid_hex(UID7) + "\n");
    EXPECT_EQ(dir.read("removed"), uid_hex(UID7) + "\n" + uid_hex(UID4) + "\n");
    const size_t second_gone = o.err.find("Gone: " + tag_key(UID7) + "\n");
    ASSERT_NE(second_gone, std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Gone: " + tag_key(UID4) + "\n", second_gone), std::string::npos) << o.err;
    EXPECT_EQ(count_lines(o.err, "Gone: "), 2) << o.err;
}

// The removal command is a hook too: it runs while the every-tag command of
// the same tag still runs, and waits for nothing.  The clock holds until each
// has left its mark; the tag is new, so that no command of a tag line holds
// up the pass meanwhile.
TEST(TagPresence, ARemovalRunsWhileAHookRuns)
{
    TempDir dir;
    DaemonRun run;
    run.config = with_dir(base_config() +
                              "EVERY_TAG_COMMAND=echo started > DIR/hook-started; sleep 600; touch DIR/hook-ended\n"
                              "TAG_REMOVED_COMMAND=[ -e DIR/hook-started ] && [ ! -e DIR/hook-ended ] && "
                              "echo $TAG_UID >> DIR/removed\n",
                          dir);
    run.args = {"-d"};
    run.scenario = scenario_of({{sim::make_tag("a", UID4), 0.1, 1.0}}, 4.0);
    insert_event(run.scenario, wait_file_at(0.5, dir.file("hook-started")));
    insert_event(run.scenario, wait_file_at(3.0, dir.file("removed")));
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog << o.err;
    EXPECT_EQ(dir.read("removed"), uid_hex(UID4) + "\n");
    EXPECT_EQ(count_lines(o.err, "Gone: " + tag_key(UID4)), 1) << o.err;
    EXPECT_EQ(o.syslog.find("Command of TAG_REMOVED_COMMAND"), std::string::npos) << o.syslog;
}

// Eight tags are tracked at once: a ninth is handled as any tag, but its
// leaving is not told.
TEST(TagPresence, ANinthTagIsHandledButNotTracked)
{
    TempDir dir;
    std::vector<Presence> presences;
    std::vector<std::vector<uint8_t>> uids;
    for (uint8_t i = 0; i < 9; ++i) {
        uids.push_back({static_cast<uint8_t>(0x10 + i), 0x20, 0x30, 0x40});
        presences.push_back({sim::make_tag("t" + std::to_string(i), uids.back()), 0.1 + 0.5 * i, 6.0});
    }
    DaemonRun run;
    run.config = uid_logging_config(dir, uids);
    run.args = {"-d"};
    run.scenario = scenario_of(presences, 9.0);
    hold_for_commands(run.scenario, 0, 9.0);
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    std::string runs, removed;
    for (const std::vector<uint8_t> &uid : uids) {
        runs += uid_hex(uid) + "\n";
        if (uid != uids.back())
            removed += uid_hex(uid) + "\n";
    }
    EXPECT_EQ(dir.read("runs"), runs);
    // They left together, each told when its own gone time ran out: in any order.
    EXPECT_EQ(sorted_lines(dir.read("removed")), sorted_lines(removed)) << o.err;
    EXPECT_EQ(count_lines(o.err, "Gone: "), 8) << o.err;
    EXPECT_EQ(count_lines(o.err, "Gone: " + tag_key(uids.back())), 0) << o.err;
}

// While a tag line's command runs the reader is not polled: that time does
// not count.  A tag that leaves while another tag's command runs is gone the
// gone time after the command's end, not at once.  The command never ends
// and is killed at the limit, 3 s; the other tag is new and runs nothing.
TEST(TagPresence, NoTagLeavesWhileATagLinesCommandRuns)
{
    TempDir dir;
    const sim::TagSpec leaving = sim::make_tag("a", UID4, sim::Memory::classic);
    const sim::TagSpec slow = sim::make_tag("b", UID7, sim::Memory::ultralight);
    DaemonRun run;
    run.config = with_dir(base_config() + "TAG_GONE_MS=1000\nTAG_REMOVED_COMMAND=echo $TAG_UID >> DIR/removed\n" +
                              tag_key(UID7) + " sleep 600\n",
                          dir);
    run.args = {"-d"};
    run.command_poll_limit = 300;
    // The slow command runs from b's handling (1.0 to 1.25 s) for 3 s; a
    // leaves meanwhile.  No hold while it runs: it would wait 600 s.
    run.scenario = scenario_of({{leaving, 0.1, 2.0}, {slow, 1.0, 8.0}}, 11.0);
    hold_for_commands(run.scenario, 4.5, 11.0);
    watch_gone(run, dir, tag_key(UID4), 2.0);
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "Command of " + tag_key(UID7) + " killed at the time limit"), 1) << o.syslog;
    ToldGone told;
    ASSERT_TRUE(told_gone(o, told)) << o.err;
    EXPECT_GE(told.at_s, 4.0 + 1.0 - told.pass_s);
    EXPECT_EQ(dir.read("removed"), uid_hex(UID4) + "\n" + uid_hex(UID7) + "\n");
}

// Tracked tags that have all left cost a pass one WUPA, not one each: once
// a WUPA goes unanswered the field is empty, and the other tags count as
// not answering without frames of their own.  Each is still told gone.
TEST(TagPresence, TagsThatLeftTogetherCostOneWupaAPass)
{
    TempDir dir;
    std::vector<Presence> presences;
    std::vector<std::vector<uint8_t>> uids;
    for (uint8_t i = 0; i < 4; ++i) {
        uids.push_back({0x04, 0x70, static_cast<uint8_t>(i), 0x11});
        presences.push_back({sim::make_tag("t" + std::to_string(i), uids.back()), 0.1 + 0.3 * i, 2.0});
    }
    DaemonRun run;
    run.config = uid_logging_config(dir, {});
    run.args = {"-d"};
    run.observe = true;
    run.scenario = scenario_of(presences, 4.0);
    hold_for_commands(run.scenario, 0, 4.0);
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(count_lines(o.err, "Gone: "), 4) << o.err;
    EXPECT_NE(o.result.find("REQA\nWUPA\nidle\n"), std::string::npos) << o.result;
    EXPECT_EQ(o.result.find("WUPA\nWUPA"), std::string::npos) << "a second WUPA after one unanswered: " << o.result;
    EXPECT_NE(o.result.find("HLTA\nWUPA\nSELECT\nHLTA\n"), std::string::npos) << "while they lay, one each";
}

// Quick taps with presence on: sixty different tags, each held to the
// reader for 250 ms, with irregular gaps of 0.2 to 0.5 s (a fixed seed, so
// that no tap falls in step with the pass).  Every one is handled, however
// many tracked tags have just left; the frames of their checks must not
// stretch the pass beyond a tap.
struct TapCase {
    const char *name;
    std::string settings;   // what turns presence on
};

class QuickTaps : public testing::TestWithParam<TapCase> {};

constexpr int TAPS = 60;
constexpr double TAP_S = 0.25;

std::vector<uint8_t> tap_uid(int tap)
{
    return {0x04, 0x5a, static_cast<uint8_t>(tap), 0x3c};
}

TEST_P(QuickTaps, AreEachHandled)
{
    const TapCase &c = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + c.settings;
    run.args = {"-d"};
    std::vector<Presence> presences;
    std::mt19937_64 random(29);
    std::uniform_real_distribution<double> gap(0.2, 0.5);
    double at = 0.1;
    for (int i = 0; i < TAPS; ++i) {
        presences.push_back({sim::make_tag("t" + std::to_string(i), tap_uid(i)), at, at + TAP_S});
        at += TAP_S + gap(random);
    }
    run.scenario = scenario_of(presences, at + 1.0);
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(count_lines(o.err, "New tag: "), TAPS) << o.err;
    for (int i = 0; i < TAPS; i += 7)
        EXPECT_EQ(count_lines(o.err, "SN=" + tag_key(tap_uid(i))), 1) << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Presence, QuickTaps,
    testing::Values(TapCase{"gone_after_1000_ms", "TAG_GONE_MS=1000\n"},
                    TapCase{"gone_after_5000_ms", "TAG_GONE_MS=5000\n"},
                    TapCase{"gone_after_60000_ms", "TAG_GONE_MS=60000\n"},
                    // Nothing listens on the port: MQTT is on all the same.
                    TapCase{"mqtt_on_gone_after_5000_ms",
                            "TAG_GONE_MS=5000\nMQTT_HOST=127.0.0.1\nMQTT_PORT=" +
                                std::to_string(free_loopback_port()) + "\n"}),
    row_name);

// One frame the daemon had the chip send, with the chip's settings for it:
// the timer's prescaler and reload, and whether the chip sent or checked a
// CRC_A.
struct ChipFrame {
    uint8_t command;
    std::vector<uint8_t> bytes;
    uint16_t prescaler, reload;
    uint8_t t_mode;
    bool tx_crc, rx_crc;
};

// The frames sent while the SimBoard recorded, the registers starting as the
// reset leaves them.
std::vector<ChipFrame> chip_frames(const std::vector<sim::SpiFrame> &spi)
{
    std::map<uint8_t, uint8_t> reg{{TModeReg, 0x8D}, {TPrescalerReg, 0x3E}, {TReloadRegH, 0x00},
                                   {TReloadRegL, 0x1E}, {TxModeReg, 0x00},   {RxModeReg, 0x00}};
    std::vector<uint8_t> fifo;
    std::vector<ChipFrame> frames;
    for (const sim::SpiFrame &f : spi) {
        if (f.mosi.size() != 2 || (f.mosi[0] & SpiRead) != 0)
            continue;
        const uint8_t address = static_cast<uint8_t>((f.mosi[0] & SpiAddressMask) >> 1);
        const uint8_t value = f.mosi[1];
        if (address == FIFODataReg) {
            fifo.push_back(value);
        } else if (address == FIFOLevelReg && (value & FlushBuffer) != 0) {
            fifo.clear();
        } else if (address == CommandReg && (value == PCD_TRANSCEIVE || value == PCD_TRANSMIT)) {
            frames.push_back({value, fifo, static_cast<uint16_t>((reg[TModeReg] & 0x0F) << 8 | reg[TPrescalerReg]),
                              static_cast<uint16_t>(reg[TReloadRegH] << 8 | reg[TReloadRegL]), reg[TModeReg],
                              (reg[TxModeReg] & TxCRCEn) != 0, (reg[RxModeReg] & RxCRCEn) != 0});
            fifo.clear();
        } else if (address == CommandReg && value == PCD_IDLE) {
            fifo.clear();
        } else {
            reg[address] = value;
        }
    }
    return frames;
}

// With presence on and a tracked tag lying on the reader, the request path
// sends what it sends without presence: REQA, anticollision, SELECT with
// its CRC_A computed by the driver, READ and the handled tag's HLTA, each
// on the reset's timer (TAuto, prescaler 3390, reload 30: about 15.5 ms)
// with no CRC_A added or checked by the chip.  The checks' own frames
// (WUPA, SELECT of seven bytes, HLTA by Transmit) come between them on a
// reload of 2.
TEST(TagPresence, TheRequestPathsFramesAreAsWithoutPresence)
{
    TempDir dir;
    const std::string tags = dir.make_dir("tags");
    DaemonRun run;
    run.config = base_config() + "TAG_GONE_MS=1000\nNEW_TAG_PATH=" + tags + "\n";
    run.scenario = scenario_of({{sim::make_tag("a", UID7), 0.1, 2.5},
                                {sim::make_tag("b", {0x11, 0x22, 0x33, 0x44}), 1.0, 3.0}},
                               5.0);
    run.before_pass = [](sim::SimBoard &board) { board.record_frames(true); };
    run.after_loop = [](sim::SimBoard &board, int fd) {
        std::set<std::string> seen;
        for (const ChipFrame &f : chip_frames(board.frames())) {
            const uint8_t code = f.bytes.empty() ? 0 : f.bytes[0];
            const bool select = code == PICC_SEL_CL1 || code == PICC_SEL_CL2 || code == PICC_SEL_CL3;
            std::string kind = code == PICC_REQA  ? "REQA"
                               : code == PICC_WUPA ? "WUPA"
                               : code == PICC_HLTA ? "HLTA"
                               : code == PICC_READ ? "READ"
                               : select            ? (f.bytes.size() > 1 && f.bytes[1] == PICC_NVB_SELECT ? "SELECT"
                                                                                                          : "ANTICOLL")
                                                   : "frame";
            char settings[160];
            std::snprintf(settings, sizeof settings, " %s %zu bytes, TMode %02x prescaler %u reload %u%s%s",
                          f.command == PCD_TRANSMIT ? "transmit" : "transceive", f.bytes.size(), f.t_mode,
                          f.prescaler, f.reload, f.tx_crc ? ", CRC sent by the chip" : "",
                          f.rx_crc ? ", CRC checked by the chip" : "");
            seen.insert(kind + settings);
        }
        std::string text;
        for (const std::string &line : seen)
            text += line + "\n";
        put_result(fd, text);
    };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "New tag: "), 2) << o.syslog;
    EXPECT_EQ(o.result, "ANTICOLL transceive 2 bytes, TMode 8d prescaler 3390 reload 30\n"
                        "HLTA transceive 4 bytes, TMode 8d prescaler 3390 reload 30\n"
                        "HLTA transmit 2 bytes, TMode 8d prescaler 3390 reload 2, CRC sent by the chip, "
                        "CRC checked by the chip\n"
                        "READ transceive 4 bytes, TMode 8d prescaler 3390 reload 30\n"
                        "REQA transceive 1 bytes, TMode 8d prescaler 3390 reload 30\n"
                        "SELECT transceive 7 bytes, TMode 8d prescaler 3390 reload 2, CRC sent by the chip, "
                        "CRC checked by the chip\n"
                        "SELECT transceive 9 bytes, TMode 8d prescaler 3390 reload 30\n"
                        "WUPA transceive 1 bytes, TMode 8d prescaler 3390 reload 2\n");
}

// A random UID (4 bytes, the first 08), as a phone emulating a card takes
// anew at each activation, is never tracked: each time it comes it is
// handled, it is never told gone, and no check asks for it (so that none
// halts it under an old UID).  Beside a tracked tag the checks' WUPAs wake it
// too, and it goes back to HALT unasked, as any other halted tag.
struct RandomCase {
    const char *name;
    bool beside_a_tracked_tag;
};

class RandomUid : public testing::TestWithParam<RandomCase> {};

TEST_P(RandomUid, IsHandledAtEachActivationAndNeverTracked)
{
    const RandomCase &c = GetParam();
    TempDir dir;
    sim::TagSpec phone = sim::make_tag("phone", {0x08, 0x00, 0x00, 0x00}, sim::Memory::classic);
    phone.random_uid = true;
    DaemonRun run;
    run.config = with_dir(base_config() + "TAG_REMOVED_COMMAND=echo $TAG_UID >> DIR/removed\n"
                                          "NEW_TAG_COMMAND=echo $TAG_UID >> DIR/new\n",
                          dir);
    run.args = {"-d"};
    run.observe = true;
    std::vector<Presence> presences{{phone, 0.1, 3.0}, {phone, 3.5, 4.5}, {phone, 5.0, 6.0}};
    if (c.beside_a_tracked_tag)
        presences.push_back({sim::make_tag("card", UID4, sim::Memory::classic), 0.05, 7.0});
    run.scenario = scenario_of(presences, 9.0);
    hold_for_commands(run.scenario, 0, 9.0);
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;

    std::vector<std::string> phones;
    for (const std::string &uid : sorted_lines(dir.read("new")))
        if (uid != uid_hex(UID4))
            phones.push_back(uid);
    ASSERT_EQ(phones.size(), 3u) << dir.read("new");
    for (const std::string &uid : phones)
        EXPECT_EQ(uid.substr(0, 2), "08") << uid;
    EXPECT_EQ(std::set<std::string>(phones.begin(), phones.end()).size(), 3u) << "a new UID each time";
    EXPECT_EQ(dir.read("removed"), c.beside_a_tracked_tag ? uid_hex(UID4) + "\n" : "<missing>");
    EXPECT_EQ(count_lines(o.err, "Gone: "), c.beside_a_tracked_tag ? 1 : 0) << o.err;
    EXPECT_EQ(count_lines(o.result, "WUPA") > 0, c.beside_a_tracked_tag) << "checks only for the tracked tag";
}

INSTANTIATE_TEST_SUITE_P(Presence, RandomUid,
                         testing::Values(RandomCase{"alone", false}, RandomCase{"beside_a_tracked_tag", true}),
                         row_name);

// FNV-1a over every frame on the reader's bus: its time, what went out and
// what came back.
uint64_t bus_digest(const std::vector<sim::SpiFrame> &frames)
{
    uint64_t digest = 14695981039346656037u;
    auto add = [&digest](uint8_t byte) { digest = (digest ^ byte) * 1099511628211u; };
    for (const sim::SpiFrame &frame : frames) {
        for (int shift = 0; shift < 64; shift += 8)
            add(static_cast<uint8_t>(frame.time_ns >> shift));
        for (uint8_t byte : frame.mosi)
            add(byte);
        for (uint8_t byte : frame.miso)
            add(byte);
    }
    return digest;
}

// Without TAG_REMOVED_COMMAND= and TAG_GONE_MS= nothing is tracked: the bus
// carries, frame for frame and at the same virtual times, what it carried
// before presence existed.  The scenario runs no command, whose real time
// would shift the virtual clock: new tags of each UID length, dumped and
// not, two at once, and one that leaves and comes back.  The figures were
// taken from the daemon as it was before presence existed; a change that
// means to change the bus must take them again.
TEST(TagPresence, WithoutItsSettingsTheBusIsFrameForFrameAsBefore)
{
    TempDir dir;
    const std::string tags = dir.make_dir("tags");
    const sim::TagSpec ultralight7 = sim::make_tag("u7", UID7, sim::Memory::ultralight);
    const sim::TagSpec ultralight10 = sim::make_tag("u10", UID10, sim::Memory::ultralight);
    const sim::TagSpec classic4 = sim::make_tag("c4", UID4, sim::Memory::classic);
    const sim::TagSpec other4 = sim::make_tag("u4", {0x11, 0x22, 0x33, 0x44}, sim::Memory::ultralight);
    DaemonRun run;
    run.config = base_config() + "GPIO=17\nNEW_TAG_PATH=" + tags + "\n";
    run.scenario = scenario_of({{ultralight7, 0.1, 1.5},
                                {classic4, 2.0, 3.0},
                                {ultralight10, 3.5, 5.0},
                                {ultralight7, 5.5, 6.5},
                                {classic4, 7.0, 8.5},
                                {other4, 7.0, 8.5}},
                               9.0);
    run.before_pass = [](sim::SimBoard &board) { board.record_frames(true); };
    run.after_loop = [](sim::SimBoard &board, int fd) {
        put_result(fd, std::to_string(board.frames().size()) + " frames, digest " +
                           std::to_string(bus_digest(board.frames())));
    };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "New tag: "), 6) << o.syslog;
    EXPECT_EQ(o.result, "6402 frames, digest 14260323533570470516");
}

} // namespace
