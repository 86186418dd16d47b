// The feedback pin, on the simulator's trace: a tag's outcome gives accept
// or refuse, whose edges each come within 10 ms of their time, also while a
// tag line's command runs; a new pattern replaces one that runs; a tag
// found again as the same presence gives none; and a FEEDBACK_PIN= that
// cannot be one changes nothing on the bus or the pins.

#include "daemon_harness.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::vector<uint8_t> UID4{0x04, 0xa1, 0xb2, 0xc3};
const std::vector<uint8_t> UID7{0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
const std::string PINS = "GPIO=17\nFEEDBACK_PIN=27\n";
constexpr double EDGE_S = 0.010;

struct Edge {
    double at_s;
    int level;
};

// The patterns: each edge's time from the pattern's start.
const std::vector<Edge> ACCEPT{{0, 1}, {1.0, 0}};
const std::vector<Edge> REFUSE{{0, 1}, {0.15, 0}, {0.3, 1}, {0.45, 0}, {0.6, 1}, {0.75, 0}};

// The changes of a pin in the trace, with their virtual times: the writes
// that change its level, from low (its start).
std::vector<Edge> edges_of(const std::string &trace, unsigned pin)
{
    const std::string gpio = "gpio " + std::to_string(pin) + " ";
    std::istringstream lines(trace);
    std::vector<Edge> edges;
    int level = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(' ');
        if (at == std::string::npos || line.compare(at + 1, gpio.size(), gpio) != 0)
            continue;
        const int written = std::atoi(line.c_str() + at + 1 + gpio.size());
        if (written != level)
            edges.push_back({std::atof(line.c_str()), written});
        level = written;
    }
    return edges;
}

std::string shown(const std::vector<Edge> &edges)
{
    std::ostringstream out;
    for (const Edge &edge : edges)
        out << edge.at_s << " " << edge.level << "\n";
    return out.str();
}

// The edges from first on follow the pattern started at start_s: the same
// levels, each no earlier than its time and within 10 ms of it (slack: how
// much earlier the start may lie than start_s).
void expect_pattern(const std::vector<Edge> &edges, size_t first, double start_s, const std::vector<Edge> &pattern,
                    double slack_s = 0)
{
    ASSERT_LE(first + pattern.size(), edges.size()) << shown(edges);
    for (size_t i = 0; i < pattern.size(); ++i) {
        const Edge &edge = edges[first + i];
        EXPECT_EQ(edge.level, pattern[i].level) << "edge " << first + i << " of\n" << shown(edges);
        EXPECT_GE(edge.at_s, start_s + pattern[i].at_s - slack_s - 1e-6) << "edge " << first + i << " of\n"
                                                                           << shown(edges);
        EXPECT_LE(edge.at_s, start_s + pattern[i].at_s + EDGE_S) << "edge " << first + i << " of\n" << shown(edges);
    }
}

// The clock holds every 10 ms from from_s to to_s until the command then
// running has ended: a command that ends by itself takes no virtual time.
void hold_for_commands(sim::Scenario &scenario, double from_s, double to_s)
{
    for (double at = from_s; at < to_s; at += 0.01)
        insert_event(scenario, wait_command_at(at));
}

// A run with the trace, and the edges of its indicator (17) and feedback
// pin (27).
struct Traced {
    Outcome outcome;
    std::string trace;
    std::vector<Edge> indicator;
    std::vector<Edge> feedback;
};

Traced run_traced(const TempDir &dir, DaemonRun run)
{
    run.trace = true;
    Traced traced;
    traced.outcome = run_daemon(dir, run);
    traced.trace = dir.read("trace");
    traced.indicator = edges_of(traced.trace, 17);
    traced.feedback = edges_of(traced.trace, 27);
    return traced;
}

struct OutcomeCase {
    const char *name;
    std::string line;            // the tag's line after its key; empty: a new tag
    const std::vector<Edge> *pattern;
    bool ends_by_itself = true;  // false: killed at the limit
    std::string shell{};         // empty: the daemon's own
};

class ByOutcome : public testing::TestWithParam<OutcomeCase> {};

// The pattern starts once the outcome is known: after the command, before
// the tag is halted and the indicator falls.
TEST_P(ByOutcome, GivesItsPatternWithEachEdgeWithin10Ms)
{
    const OutcomeCase &c = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + PINS + (c.line.empty() ? "" : tag_key(UID4) + " " + c.line + "\n");
    run.scenario = scenario_of({{sim::make_tag("t", UID4), 0.1, -1}}, 3.0);
    if (c.ends_by_itself)
        hold_for_commands(run.scenario, 0.1, 0.5);
    run.command_poll_limit = 20;
    run.shell = c.shell;
    const auto [o, trace, indicator, feedback] = run_traced(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    ASSERT_EQ(indicator.size(), 2u) << trace;
    ASSERT_EQ(feedback.size(), c.pattern->size()) << trace;
    EXPECT_GE(feedback[0].at_s, indicator[0].at_s) << trace;
    EXPECT_LE(feedback[0].at_s, indicator[1].at_s) << trace;
    expect_pattern(feedback, 0, feedback[0].at_s, *c.pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Feedback, ByOutcome,
    testing::Values(OutcomeCase{"exit_status_0_accepts", "exit 0", &ACCEPT},
                    OutcomeCase{"exit_status_3_refuses", "exit 3", &REFUSE},
                    OutcomeCase{"a_signal_refuses", "kill -9 $$", &REFUSE},
                    OutcomeCase{"killed_at_the_limit_refuses", "exec sleep 600", &REFUSE, false},
                    OutcomeCase{"a_shell_that_cannot_run_refuses", "exit 0", &REFUSE, true, "/nonexistent/sh"},
                    OutcomeCase{"a_new_tag_refuses", "", &REFUSE}),
    row_name);

// On a Raspberry Pi 5 the pins are lines of the GPIO character device: the
// indicator and the feedback pin each on its own line.
TEST(Feedback, DrivesItsOwnLineOfTheGpioCharacterDevice)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + PINS + tag_key(UID4) + " exit 0\n";
    run.scenario = scenario_of({{sim::make_tag("t", UID4), 0.1, -1}}, 3.0);
    run.scenario.soc = "bcm2712";
    hold_for_commands(run.scenario, 0.1, 0.5);
    const auto [o, trace, indicator, feedback] = run_traced(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    ASSERT_NE(o.bus.find("/dev/spidev0.0"), std::string::npos) << o.bus;
    EXPECT_EQ(indicator.size(), 2u) << trace;
    ASSERT_EQ(feedback.size(), ACCEPT.size()) << trace;
    expect_pattern(feedback, 0, feedback[0].at_s, ACCEPT);
}

// A new tag at 0.1 s refuses; a known tag's command from about 0.3 s runs
// for a second until it is killed: the edges of the first pattern come at
// its 10 ms looks, each in time, and the second tag's refusal follows.
TEST(Feedback, EdgesComeInTimeWhileATagLinesCommandRuns)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + PINS + tag_key(UID7) + " exec sleep 600\n";
    run.scenario = scenario_of({{sim::make_tag("new", UID4), 0.1, -1}, {sim::make_tag("known", UID7), 0.2, -1}}, 4.0);
    run.command_poll_limit = 100;
    const auto [o, trace, indicator, feedback] = run_traced(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    ASSERT_EQ(indicator.size(), 4u) << trace;
    ASSERT_EQ(feedback.size(), 2 * REFUSE.size()) << trace;
    // The second tag's command holds the pass from its indicator's rise.
    EXPECT_LT(indicator[2].at_s, feedback[2].at_s) << trace;
    EXPECT_GT(indicator[3].at_s, feedback[5].at_s) << trace;
    expect_pattern(feedback, 0, feedback[0].at_s, REFUSE);
    expect_pattern(feedback, REFUSE.size(), feedback[REFUSE.size()].at_s, REFUSE);
    EXPECT_GE(feedback[REFUSE.size()].at_s, indicator[2].at_s + 1.0) << trace;
}

// A known tag accepts at about 0.1 s; a new tag at 0.4 s refuses while the
// pin is still high: the refusal replaces the acceptance, from its start,
// and the acceptance's end never comes.
TEST(Feedback, ANewPatternReplacesOneThatRuns)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + PINS + tag_key(UID7) + " exit 0\n";
    run.scenario = scenario_of({{sim::make_tag("known", UID7), 0.1, -1}, {sim::make_tag("new", UID4), 0.4, -1}}, 3.0);
    hold_for_commands(run.scenario, 0.1, 0.4);
    const auto [o, trace, indicator, feedback] = run_traced(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    ASSERT_EQ(indicator.size(), 4u) << trace;
    // The refusal begins high, as the pin already is: its first edge falls.
    ASSERT_EQ(feedback.size(), REFUSE.size()) << trace;
    EXPECT_EQ(feedback[0].level, 1) << trace;
    EXPECT_LT(feedback[1].at_s, feedback[0].at_s + ACCEPT[1].at_s) << trace;
    const std::vector<Edge> rest(REFUSE.begin() + 1, REFUSE.end());
    // The refusal starts between the new tag's indicator rise and fall.
    expect_pattern(feedback, 1, indicator[3].at_s, rest, indicator[3].at_s - indicator[2].at_s);
}

// A tag that leaves and comes back within the gone time is the same
// presence: handled once, and one pattern.
TEST(Feedback, ATagFoundAgainAsTheSamePresenceGivesNone)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + PINS + "TAG_GONE_MS=1000\n";
    run.args = {"-d"};
    const sim::TagSpec tag = sim::make_tag("t", UID4);
    run.scenario = scenario_of({{tag, 0.1, 0.5}, {tag, 0.8, -1}}, 3.0);
    const auto [o, trace, indicator, feedback] = run_traced(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(count_lines(o.err, "New tag: "), 1) << o.err;
    ASSERT_EQ(feedback.size(), REFUSE.size()) << trace;
    expect_pattern(feedback, 0, feedback[0].at_s, REFUSE);
}

// A daemon stopped while its pin is high for an acceptance leaves the pin
// low, before the acceptance's end.
TEST(Feedback, AStopLeavesThePinLow)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + PINS + tag_key(UID4) + " exit 0\n";
    run.scenario = scenario_of({{sim::make_tag("t", UID4), 0.1, -1}}, 3.0);
    hold_for_commands(run.scenario, 0.1, 0.5);
    bool stopped = false;
    run.before_pass = [&](sim::SimBoard &) {
        if (!stopped && edges_of(dir.read("trace"), 27).size() == 1) {
            stopped = true;
            (void)raise(SIGTERM);
        }
    };
    const auto [o, trace, indicator, feedback] = run_traced(dir, run);
    EXPECT_EQ(o.status, 128 + SIGTERM) << o.syslog;
    ASSERT_EQ(feedback.size(), 2u) << trace;
    EXPECT_EQ(feedback[1].level, 0) << trace;
    EXPECT_LT(feedback[1].at_s, feedback[0].at_s + ACCEPT[1].at_s) << trace;
}

struct InvalidCase {
    const char *name;
    std::string lines;     // beside GPIO=17
    std::string told;      // the line of syslog
};

class InvalidPin : public testing::TestWithParam<InvalidCase> {};

// Told once, and then the run is the run without the line: the same frames,
// sleeps and pin writes.
TEST_P(InvalidPin, IsToldAndChangesNothingOnTheBusOrThePins)
{
    const InvalidCase &c = GetParam();
    auto observed = [](const std::string &lines, Outcome &o) {
        TempDir dir;
        DaemonRun run;
        run.config = base_config() + "GPIO=17\n" + lines + tag_key(UID7) + " exit 0\n";
        run.scenario = scenario_of({{sim::make_tag("known", UID7), 0.1, 0.6}, {sim::make_tag("new", UID4), 0.9, -1}},
                                   2.0);
        hold_for_commands(run.scenario, 0.1, 0.4);
        run.observe = true;
        o = run_daemon(dir, run);
    };
    Outcome with, without;
    observed(c.lines, with);
    observed("", without);
    ASSERT_EQ(with.status, 0) << with.syslog;
    ASSERT_EQ(without.status, 0) << without.syslog;
    EXPECT_EQ(count_lines(with.syslog, "daemon.err Invalid FEEDBACK_PIN: "), 1) << with.syslog;
    EXPECT_EQ(count_lines(with.syslog, "daemon.err " + c.told), 1) << with.syslog;
    EXPECT_EQ(with.result, without.result);
    EXPECT_EQ(count_lines(with.result, "gpio 17 1"), 2) << with.result;
}

INSTANTIATE_TEST_SUITE_P(
    Feedback, InvalidPin,
    testing::Values(InvalidCase{"beyond_the_header", "FEEDBACK_PIN=28\n", "Invalid FEEDBACK_PIN: 28"},
                    InvalidCase{"an_spi_pin", "FEEDBACK_PIN=8\n", "Invalid FEEDBACK_PIN: 8"},
                    InvalidCase{"spi_ce1", "FEEDBACK_PIN=7\n", "Invalid FEEDBACK_PIN: 7"},
                    InvalidCase{"the_indicators_line", "FEEDBACK_PIN=17\n", "Invalid FEEDBACK_PIN: 17"},
                    InvalidCase{"not_a_number", "FEEDBACK_PIN=led\n", "Invalid FEEDBACK_PIN: led"},
                    InvalidCase{"negative", "FEEDBACK_PIN=-1\n", "Invalid FEEDBACK_PIN: -1"},
                    InvalidCase{"empty", "FEEDBACK_PIN=\n", "Invalid FEEDBACK_PIN: "}),
    row_name);

class InvalidMode : public testing::TestWithParam<bool> {};

// An unknown FEEDBACK= is told by mode and taken as outcome.
TEST_P(InvalidMode, IsToldAndTakenAsOutcome)
{
    const bool debug_mode = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + PINS + "FEEDBACK=blink\n";
    if (debug_mode)
        run.args = {"-d"};
    run.scenario = scenario_of({{sim::make_tag("t", UID4), 0.1, -1}}, 2.0);
    const auto [o, trace, indicator, feedback] = run_traced(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(count_lines(debug_mode ? o.err : o.syslog, "Invalid FEEDBACK: blink"), 1) << o.err << o.syslog;
    EXPECT_EQ(count_lines(debug_mode ? o.syslog : o.err, "Invalid FEEDBACK: "), 0) << o.err << o.syslog;
    EXPECT_EQ(feedback.size(), REFUSE.size()) << trace;
}

INSTANTIATE_TEST_SUITE_P(Feedback, InvalidMode, testing::Bool(), mode_name);

// With FEEDBACK=mqtt a tag's outcome leaves the pin alone.
TEST(Feedback, FromMqttAloneOutcomesGiveNoPattern)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + PINS + "FEEDBACK=mqtt\n";
    run.scenario = scenario_of({{sim::make_tag("t", UID4), 0.1, -1}}, 2.0);
    const auto [o, trace, indicator, feedback] = run_traced(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(indicator.size(), 2u) << trace;
    EXPECT_TRUE(feedback.empty()) << trace;
}

} // namespace
