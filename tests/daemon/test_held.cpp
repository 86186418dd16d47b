// Held tags (TAG_HELD_MS=): a tag that still lies on the reader the held
// time after it was handled is held once ("Held:", the event, and
// TAG_HELD_COMMAND= with the tag), within a pass of its time on the polling
// clock; not a tag that left before, not again for the same presence, and
// the time another tag's command holds the pass does not count.  The
// daemon's events are taken by a listener of the test's own, with the
// virtual time each came at.

#include "board.h"
#include "daemon_harness.h"
#include "events.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::vector<uint8_t> UID4{0x04, 0xa1, 0xb2, 0xc3};
const std::vector<uint8_t> UID7{0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
// The idle sleep, a request and the tracked tags' checks, with room.
constexpr double PASS_S = 0.25;

// In the daemon's child: the tags handled and held, in order.
std::string heard;

void note(const Event &event)
{
    if (event.kind != EventKind::tag_handled && event.kind != EventKind::tag_held)
        return;
    const char *kind = event.kind == EventKind::tag_handled ? "handled" : "held";
    char line[96];
    std::snprintf(line, sizeof line, "%s %s %.6f\n", kind, event.tag->tag_key,
                  static_cast<double>(board().monotonic_ns()) / 1e9);
    heard += line;
}

// The test's listener joins the daemon's once start-up is done.
void listen(DaemonRun &run)
{
    run.after_start = [](int status, int) {
        if (status == 0) {
            ASSERT_TRUE(listen_to_events(note));
        }
    };
    run.after_loop = [](sim::SimBoard &, int fd) { put_result(fd, heard); };
}

// The times at which the events of this kind came for the tag.
std::vector<double> times_of(const std::string &events, const std::string &kind, const std::string &key)
{
    std::istringstream lines(events);
    std::vector<double> times;
    const std::string start = kind + " " + key + " ";
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, start.size(), start) == 0)
            times.push_back(std::stod(line.substr(start.size())));
    return times;
}

// The clock holds every 100 ms over the run until the commands then running
// (the held hook) have ended.
void hold_for_commands(sim::Scenario &scenario, double to_s)
{
    for (double at = 0; at < to_s; at += 0.1)
        insert_event(scenario, wait_command_at(at));
}

const std::string HOOK = "TAG_HELD_COMMAND=echo \"$TAG_UID $TAG_TYPE\" >> DIR/held\n";

struct HeldCase {
    const char *name;
    std::string settings;          // beside the hook
    std::vector<Presence> presences;
    double end_s;
    double held_s;                 // < 0: never held
    std::string invalid{};         // the value told as invalid
};

class Held : public testing::TestWithParam<HeldCase> {};

TEST_P(Held, OnceWithinAPassOfTheHeldTimeOrNever)
{
    const HeldCase &c = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = with_dir(base_config() + c.settings + HOOK, dir);
    run.args = {"-d"};
    run.scenario = scenario_of(c.presences, c.end_s);
    hold_for_commands(run.scenario, c.end_s);
    listen(run);
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string key = tag_key(c.presences[0].tag.uid);
    const std::vector<double> handled = times_of(o.result, "handled", key);
    const std::vector<double> held = times_of(o.result, "held", key);
    ASSERT_EQ(handled.size(), 1u) << o.result;
    EXPECT_EQ(count_lines(o.err, "Invalid TAG_HELD_MS: "), c.invalid.empty() ? 0 : 1) << o.err;
    if (!c.invalid.empty()) {
        EXPECT_EQ(count_lines(o.err, "Invalid TAG_HELD_MS: " + c.invalid), 1) << o.err;
    }
    if (c.held_s < 0) {
        EXPECT_TRUE(held.empty()) << o.result;
        EXPECT_EQ(count_lines(o.err, "Held: "), 0) << o.err;
        EXPECT_EQ(dir.read("held"), "<missing>");
        return;
    }
    ASSERT_EQ(held.size(), 1u) << o.result;
    EXPECT_GE(held[0] - handled[0], c.held_s) << o.result;
    EXPECT_LE(held[0] - handled[0], c.held_s + PASS_S) << o.result;
    EXPECT_EQ(count_lines(o.err, "Held: "), 1) << o.err;
    EXPECT_EQ(count_lines(o.err, "Held: " + key), 1) << o.err;
    EXPECT_EQ(dir.read("held"), uid_hex(c.presences[0].tag.uid) + " 4400\n");
}

std::vector<HeldCase> held_cases()
{
    const sim::TagSpec t4 = sim::make_tag("t", UID4);
    const sim::TagSpec t7 = sim::make_tag("t", UID7);
    return {
        {"after_300_ms", "TAG_HELD_MS=300\n", {{t4, 0.1, -1}}, 3.0, 0.3},
        {"after_2000_ms_uid_7", "TAG_HELD_MS=2000\n", {{t7, 0.1, -1}}, 5.0, 2.0},
        {"after_60000_ms", "TAG_HELD_MS=60000\n", {{t4, 0.1, -1}}, 62.0, 60.0},
        {"once_however_long_it_stays", "TAG_HELD_MS=500\n", {{t4, 0.1, -1}}, 20.0, 0.5},
        {"not_when_it_left_before", "TAG_HELD_MS=1000\n", {{t4, 0.1, 0.8}}, 4.0, -1},
        {"not_when_it_left_before_within_the_gone_time", "TAG_HELD_MS=1000\nTAG_GONE_MS=3000\n", {{t4, 0.1, 0.8}},
         6.0, -1},
        {"not_again_for_the_same_presence", "TAG_HELD_MS=500\nTAG_GONE_MS=1000\n",
         {{t4, 0.1, 2.0}, {t4, 2.5, -1}}, 6.0, 0.5},
        {"not_without_a_held_time", "", {{t4, 0.1, -1}}, 3.0, -1},
        {"held_time_299_is_off", "TAG_HELD_MS=299\n", {{t4, 0.1, -1}}, 3.0, -1, "299"},
        {"held_time_60001_is_off", "TAG_HELD_MS=60001\n", {{t4, 0.1, -1}}, 3.0, -1, "60001"},
        {"held_time_not_a_number_is_off", "TAG_HELD_MS=1s\n", {{t4, 0.1, -1}}, 3.0, -1, "1s"},
    };
}

INSTANTIATE_TEST_SUITE_P(Held, Held, testing::ValuesIn(held_cases()), row_name);

// A new tag lies on the reader from 0.1 s; a known tag's command from about
// 0.3 s holds the pass for a second until it is killed.  That second is no
// polling time: the first tag is held a second later than it would be.
TEST(Held, TheTimeATagLinesCommandHoldsThePassDoesNotCount)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + "TAG_HELD_MS=1000\nGPIO=17\n" + tag_key(UID7) + " exec sleep 600\n";
    run.scenario = scenario_of({{sim::make_tag("lying", UID4), 0.1, -1}, {sim::make_tag("known", UID7), 0.2, -1}}, 5.0);
    run.command_poll_limit = 100;
    listen(run);
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    const std::vector<double> lying = times_of(o.result, "handled", tag_key(UID4));
    const std::vector<double> known = times_of(o.result, "handled", tag_key(UID7));
    const std::vector<double> held = times_of(o.result, "held", tag_key(UID4));
    ASSERT_EQ(lying.size(), 1u) << o.result;
    ASSERT_EQ(known.size(), 1u) << o.result;
    ASSERT_EQ(held.size(), 1u) << o.result;
    // The command ran from the second tag's selection, a pass at most after
    // the first tag was handled, for 100 looks of 10 ms.
    const double command_s = 1.0;
    EXPECT_LT(known[0] - lying[0], command_s + PASS_S) << o.result;
    EXPECT_GE(held[0] - lying[0], 1.0 + command_s) << o.result;
    EXPECT_LE(held[0] - lying[0], 1.0 + command_s + 2 * PASS_S) << o.result;
    // The known tag is held too, a second after its own handling.
    const std::vector<double> known_held = times_of(o.result, "held", tag_key(UID7));
    ASSERT_EQ(known_held.size(), 1u) << o.result;
    EXPECT_GE(known_held[0] - known[0], 1.0) << o.result;
    EXPECT_LE(known_held[0] - known[0], 1.0 + PASS_S) << o.result;
}

} // namespace
