// The report module: each kind of message goes where its route says, in
// debug mode and without it, with its priority.

#include "row_name.h"
#include "syslog_board.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Both destinations are checked for each row, so an empty field is a demand too: nothing may
// arrive there. A message sent to the right place and also to the other one fails the test.
struct RouteCase {
    const char *name;
    ReportKind kind;
    uint8_t debug;
    std::string syslog;   // what the board's syslog was given
    std::string err;      // standard error (not a terminal here)
};

class Routes : public testing::TestWithParam<RouteCase> {};

TEST_P(Routes, EachKindGoesWhereItsRouteSays)
{
    const RouteCase &c = GetParam();
    TempDir dir;
    Outcome o = run_on_syslog_board(dir, c.debug, [&] {
        report(c.kind, "Tag %s seen %d times\n", "[04a1b2c3]", 2);
        return std::string();
    });
    // A child that did not end with status 0 may have stopped before the message went out, so the
    // texts are not compared then.
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.result, c.syslog);
    EXPECT_EQ(o.err, c.err);
}

// What the format in the test gives for "[04a1b2c3]" and 2; change the two together.
const std::string LINE = "Tag [04a1b2c3] seen 2 times\n";

// On the board's syslog a message stands as priority, space, text and a closing "|". Debug mode
// moves failure and notice to standard error, leaves both journal kinds in syslog, and lets
// debug_trace out.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Routes,
    testing::Values(
        RouteCase{"failure_to_syslog", ReportKind::failure, 0, "err " + LINE + "|", ""},
        RouteCase{"failure_on_stderr_in_debug_mode", ReportKind::failure, 1, "", LINE},
        RouteCase{"notice_to_syslog", ReportKind::notice, 0, "info " + LINE + "|", ""},
        RouteCase{"notice_on_stderr_in_debug_mode", ReportKind::notice, 1, "", LINE},
        RouteCase{"journal_failure_to_syslog", ReportKind::journal_failure, 0, "err " + LINE + "|", ""},
        RouteCase{"journal_failure_to_syslog_in_debug_mode", ReportKind::journal_failure, 1, "err " + LINE + "|",
                  ""},
        RouteCase{"journal_notice_to_syslog", ReportKind::journal_notice, 0, "info " + LINE + "|", ""},
        RouteCase{"journal_notice_to_syslog_in_debug_mode", ReportKind::journal_notice, 1, "info " + LINE + "|",
                  ""},
        RouteCase{"debug_trace_nowhere", ReportKind::debug_trace, 0, "", ""},
        RouteCase{"debug_trace_on_stderr_in_debug_mode", ReportKind::debug_trace, 1, "", LINE}),
    row_name);

} // namespace
