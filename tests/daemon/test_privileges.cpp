// The rules for UID= and GID= values, as the privilege drop applies them
// before any id changes; the drop itself is tested through the whole daemon
// (test_startup.cpp), where it runs as root.

#include "privileges.h"
#include "row_name.h"
#include "syslog_board.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

struct IdCase {
    const char *name;
    bool group;              // GID= instead of UID=
    const char *text;        // nullptr: the key is absent
    uint8_t debug = 0;
    int result = 0;
    unsigned long long id = 0;
    std::string log{};       // the board's syslog
    std::string err{};
};

class IdRules : public testing::TestWithParam<IdCase> {};

TEST_P(IdRules, TakeWholeIdsAndReportEachRefusalOnItsRoute)
{
    const IdCase &c = GetParam();
    TempDir dir;
    Outcome o = run_on_syslog_board(dir, c.debug, [&] {
        uid_t uid;
        gid_t gid;
        const int result = c.group ? gid_setting(c.text, &gid) : uid_setting(c.text, &uid);
        return std::to_string(result) + " " + std::to_string(c.group ? gid : uid) + " ";
    });
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.result, std::to_string(c.result) + " " + std::to_string(c.id) + " " + c.log);
    EXPECT_EQ(o.err, c.err);
}

const unsigned long long NONE = static_cast<uid_t>(-1);

INSTANTIATE_TEST_SUITE_P(
    Values, IdRules,
    testing::Values(
        IdCase{.name = "uid_of_a_daemon_user", .group = false, .text = "65534", .id = 65534},
        IdCase{.name = "uid_100_is_the_first", .group = false, .text = "100", .id = 100},
        IdCase{.name = "uid_of_the_system_to_syslog_in_debug_mode_too", .group = false, .text = "99", .debug = 1,
               .result = -1, .id = NONE, .log = "err Invalid UID: 99\n|"},
        IdCase{.name = "uid_no_id_refused", .group = false, .text = "4294967295", .result = -1, .id = NONE,
               .log = "err Invalid UID: 4294967295\n|"},
        IdCase{.name = "uid_not_a_number_refused", .group = false, .text = "1e3", .result = -1, .id = NONE,
               .log = "err Invalid UID: 1e3\n|"},
        IdCase{.name = "gid_of_root_refused", .group = true, .text = "0", .result = -1, .id = NONE,
               .log = "err Invalid GID: 0\n|"},
        IdCase{.name = "gid_of_a_group_taken", .group = true, .text = "100", .id = 100},
        IdCase{.name = "gid_absent_is_none", .group = true, .text = nullptr, .id = NONE},
        IdCase{.name = "gid_not_a_number_by_mode", .group = true, .text = "nogroup", .result = -1, .id = NONE,
               .log = "err Invalid GID: nogroup\n|"},
        IdCase{.name = "gid_not_a_number_on_stderr_in_debug_mode", .group = true, .text = "-1", .debug = 1,
               .result = -1, .id = NONE, .err = "Invalid GID: -1\n"}),
    row_name);

// Without UID= only a daemon started by a user of its own (100 or more) may
// go on as that user.
TEST(AbsentUid, IsRefusedOnlyForSystemUsers)
{
    TempDir dir;
    Outcome o = run_on_syslog_board(dir, 0, [&] {
        uid_t uid;
        const int result = uid_setting(nullptr, &uid);
        return std::to_string(result) + " " + std::to_string(uid) + " ";
    });
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.result, getuid() < 100 ? "-1 " + std::to_string(NONE) + " err UID must be set!\n|"
                                       : "0 " + std::to_string(NONE) + " ");
}

} // namespace
