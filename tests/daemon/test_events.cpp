// The daemon's events, as a listener of a test's own hears them: each thing
// that happens is told once, in the order it happened, with what a listener
// needs (the tag and how its handling ended, what was found of a lost
// reader, the stop signal); and the table of listeners itself.

#include "daemon_harness.h"
#include "events.h"
#include "events_testing.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <iterator>
#include <string>

namespace {

const std::string DOOR = "[04a1b2c3]";
const std::string NEW_KEY = "[04a1b2c3d4e5f6]";

sim::TagSpec door()
{
    return sim::make_tag("door", {0x04, 0xa1, 0xb2, 0xc3});
}

sim::TagSpec sticker()
{
    return sim::make_tag("sticker", {0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6}, sim::Memory::ultralight);
}

const char *kind_name(EventKind kind)
{
    switch (kind) {
    case EventKind::tag_found:
        return "tag_found";
    case EventKind::tag_handled:
        return "tag_handled";
    case EventKind::tag_gone:
        return "tag_gone";
    case EventKind::tag_held:
        return "tag_held";
    case EventKind::reader_lost:
        return "reader_lost";
    case EventKind::reader_back:
        return "reader_back";
    case EventKind::stopping:
        return "stopping";
    }
    return "?";
}

const char *outcome_name(TagOutcome outcome)
{
    switch (outcome) {
    case TagOutcome::exited:
        return "exited";
    case TagOutcome::signalled:
        return "signalled";
    case TagOutcome::killed:
        return "killed";
    case TagOutcome::not_run:
        return "not_run";
    case TagOutcome::new_tag:
        return "new_tag";
    case TagOutcome::unread:
        return "unread";
    }
    return "?";
}

// One line for each event, written at once to the file "events" of the
// run's directory (the daemon may end by a signal): the kind, then the tag's
// serial number and outcome, what the lost reader showed, or the signal and
// whether every command of the daemon's was gone by then.
int told_fd = -1;

void tell_line(const Event &event)
{
    std::string line = kind_name(event.kind);
    if (event.tag != nullptr)
        line += std::string(" ") + event.tag->serial_hex;
    if (event.kind == EventKind::tag_handled) {
        line += std::string(" ") + outcome_name(event.outcome);
        if (event.outcome == TagOutcome::exited || event.outcome == TagOutcome::signalled)
            line += " " + std::to_string(event.status);
    }
    if (event.kind == EventKind::reader_lost)
        line += std::string(": ") + event.reason;
    if (event.kind == EventKind::stopping)
        line += " " + std::to_string(event.signal_number) + (no_child_left() ? " no child left" : " a child left");
    put_result(told_fd, line + "\n");
}

// The run's own listener, registered before start-up as a feedback pin's
// would be.
void listen_in(DaemonRun &run, const TempDir &dir)
{
    run.before_start = [path = dir.file("events")] {
        told_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (told_fd == -1 || !listen_to_events(tell_line))
            _exit(125);
    };
}

// A known tag whose command fails, a new tag, each taken away and told gone,
// and a brown-out found and recovered from within a minute.
TEST(Events, AListenerHearsEachEventOnceInOrder)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + "TAG_GONE_MS=500\n" + DOOR + " exit 3\n";
    run.scenario = scenario_of({{door(), 1.0, 2.0}, {sticker(), 3.0, 4.0}}, 70.0);
    for (const sim::Event &event : {wait_command_at(1.5), sim::Event{6.0, sim::Event::Kind::reset, ""}})
        insert_event(run.scenario, event);
    listen_in(run, dir);
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.err << o.syslog;
    EXPECT_EQ(dir.read("events"), "tag_found 04a1b2c3\n"
                                  "tag_handled 04a1b2c3 exited 3\n"
                                  "tag_gone 04a1b2c3\n"
                                  "tag_found 04a1b2c3d4e5f6\n"
                                  "tag_handled 04a1b2c3d4e5f6 new_tag\n"
                                  "tag_gone 04a1b2c3d4e5f6\n"
                                  "reader_lost: antenna off\n"
                                  "reader_back\n");
}

// How a tag line's command ended, as tag_handled carries it.
struct OutcomeCase {
    const char *name;
    std::string command;
    int poll_limit;   // 0: the daemon's own
    std::string told;
};

class HandledOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(HandledOutcome, IsTheCommandsEnd)
{
    const OutcomeCase &c = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + DOOR + " " + c.command + "\n";
    run.command_poll_limit = c.poll_limit;
    run.scenario = scenario_of({{door(), 0.1, -1}}, 2.0);
    if (c.poll_limit == 0)
        insert_event(run.scenario, wait_command_at(0.5));
    listen_in(run, dir);
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.err << o.syslog;
    EXPECT_EQ(dir.read("events"), "tag_found 04a1b2c3\ntag_handled 04a1b2c3 " + c.told + "\n") << o.syslog;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, HandledOutcome,
    testing::Values(OutcomeCase{"success", "true", 0, "exited 0"}, OutcomeCase{"failure", "exit 7", 0, "exited 7"},
                    OutcomeCase{"signal", "kill -USR1 $$", 0, "signalled " + std::to_string(SIGUSR1)},
                    OutcomeCase{"time_limit", "exec sleep 600", 5, "killed"}),
    row_name);

// The stop is told once, after every command's group has been killed and
// reaped, and the daemon still ends by the signal.
TEST(Events, TheStopIsToldOnceTheCommandsAreGone)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + DOOR + " sleep 600 & kill -TERM $PPID; echo > " + dir.file("signalled") + "; wait\n";
    run.scenario = scenario_of({{door(), 0, -1}}, 100);
    insert_event(run.scenario, wait_file_at(0.5, dir.file("signalled")));
    listen_in(run, dir);
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, 128 + SIGTERM) << o.err << o.syslog;
    EXPECT_EQ(dir.read("events"), "tag_found 04a1b2c3\nstopping " + std::to_string(SIGTERM) + " no child left\n");
}

// The table, in the test's own process.
class Table : public testing::Test {
protected:
    void SetUp() override { clear_event_listeners(); }
    void TearDown() override { clear_event_listeners(); }
};

int heard;

TEST_F(Table, AListenerRegisteredTwiceIsToldOnce)
{
    heard = 0;
    const Listener count = [](const Event &) { ++heard; };
    ASSERT_TRUE(listen_to_events(count));
    ASSERT_TRUE(listen_to_events(count));
    emit(Event{});
    EXPECT_EQ(heard, 1);
}

TEST_F(Table, IsFixedAndToldInTheOrderOfRegistration)
{
    static std::string order;
    order.clear();
    static constexpr Listener in_order[] = {
        [](const Event &) { order += "0"; }, [](const Event &) { order += "1"; },
        [](const Event &) { order += "2"; }, [](const Event &) { order += "3"; },
        [](const Event &) { order += "4"; }, [](const Event &) { order += "5"; },
        [](const Event &) { order += "6"; }, [](const Event &) { order += "7"; },
    };
    static_assert(std::size(in_order) == EVENT_LISTENERS_MAX);
    for (Listener listener : in_order)
        ASSERT_TRUE(listen_to_events(listener));
    EXPECT_FALSE(listen_to_events([](const Event &) { order += "x"; }));
    emit(Event{});
    EXPECT_EQ(order, "01234567");
}

} // namespace
