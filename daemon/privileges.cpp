#include "privileges.h"

#include "config.h"
#include "report.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Ids from 0 to 99 belong to the system; the daemon does not run as one.
constexpr unsigned long long lowest_daemon_uid = 100;
// Root's group.
constexpr gid_t ROOT_GID = 0;

// A user or group id: a whole number that fits the id type, (uid_t)-1 aside.
bool parse_id(const char *text, unsigned long long *id)
{
    static_assert(sizeof(uid_t) == sizeof(gid_t));
    return parse_whole_number(text, id) && *id < NO_UID;
}

void report_id_failure(const char *call)
{
    report(ReportKind::failure, "Can't drop privileges: %s: %s\n", call, std::strerror(errno));
}

} // namespace

int uid_setting(const char *text, uid_t *uid)
{
    unsigned long long id;
    *uid = NO_UID;
    if (text != nullptr) {
        if (!parse_id(text, &id) || id < lowest_daemon_uid) {
            report(ReportKind::journal_failure, "Invalid UID: %s\n", text);
            return -1;
        }
        *uid = static_cast<uid_t>(id);
    } else if (getuid() < lowest_daemon_uid) {
        report(ReportKind::journal_failure, "UID must be set!\n");
        return -1;
    }
    return 0;
}

int gid_setting(const char *text, gid_t *gid)
{
    unsigned long long id;
    *gid = NO_GID;
    if (text == nullptr)
        return 0;
    if (!parse_id(text, &id) || id == ROOT_GID) {
        report(ReportKind::failure, "Invalid GID: %s\n", text);
        return -1;
    }
    *gid = static_cast<gid_t>(id);
    return 0;
}

namespace {

// Reads UID= and GID= and validates them by the rules above: 0 when the
// rules are met, with *uid the user to switch to and *gid the group (NO_UID,
// NO_GID: none given); -1 when they are not (already reported).  Looks
// nobody up and changes no id.
int read_conf_uid(uid_t *uid, gid_t *gid)
{
    // Longer than any line of the file, so that the value stays terminated.
    char text[256] = "";
    // A setting that cannot be read has been told, and ends start-up.
    const int uid_found = find_config_param("UID=", text, sizeof text - 1, 0);
    if (uid_found < 0 || uid_setting(uid_found > 0 ? text : nullptr, uid) != 0)
        return -1;
    const int gid_found = find_config_param("GID=", text, sizeof text - 1, 0);
    if (gid_found < 0)
        return -1;
    return gid_setting(gid_found == 1 ? text : nullptr, gid);
}

// The user the daemon switches to, as the user database has it: what the
// commands then see as their HOME, USER and LOGNAME.
struct SwitchedUser {
    bool has_entry = false;
    std::string name;
    std::string home;
};

// The groups that logging in would give the user with group as its group
// (initgroups: the group database's); false, with errno set, when they are
// too many to have.
bool groups_of(const char *name, gid_t group, std::vector<gid_t> &groups)
{
    const long most = sysconf(_SC_NGROUPS_MAX);
    int count = static_cast<int>(most > 0 && most < INT_MAX ? most : NGROUPS_MAX) + 1;
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(name, group, groups.data(), &count) == -1) {
        errno = EINVAL;
        return false;
    }
    groups.resize(static_cast<size_t>(count));
    return true;
}

// Group 0 is root's: no command may run in it, however it would be reached.
bool refuse_root_group(gid_t gid, const std::vector<gid_t> &groups)
{
    if (gid != ROOT_GID && std::find(groups.begin(), groups.end(), ROOT_GID) == groups.end())
        return false;
    report(ReportKind::failure, "Invalid GID: %d\n", static_cast<int>(ROOT_GID));
    return true;
}

// After the switch the commands see their own user, as runuser gives it:
// HOME, USER and LOGNAME from the user database, and none of them for a
// user without an entry; the rest of the environment stays.
bool set_user_environment(const SwitchedUser &user)
{
    for (const char *variable : {"HOME", "USER", "LOGNAME"}) {
        const std::string &value = std::strcmp(variable, "HOME") == 0 ? user.home : user.name;
        if ((user.has_entry ? setenv(variable, value.c_str(), 1) : unsetenv(variable)) == -1) {
            report_id_failure(user.has_entry ? "setenv" : "unsetenv");
            return false;
        }
    }
    return true;
}

} // namespace

// Started by root: the supplementary groups of the UID= user from the group
// database, with GID= or else the user's primary group as its group; a UID=
// without an entry takes the GID= group alone.  Root's own groups never
// stay, and root's group is never reached.  Then the group, then the user,
// and root must be gone.  Not root, the daemon cannot take other groups:
// the ids given must be its own, which setgid and setuid accept without
// root.
int drop_privileges()
{
    uid_t uid;
    gid_t gid;
    if (read_conf_uid(&uid, &gid) != 0)
        return 1;
    const bool switching = geteuid() == 0 && uid != NO_UID;
    SwitchedUser switched;
    if (geteuid() == 0) {
        const struct passwd *user = uid != NO_UID ? getpwuid(uid) : nullptr;
        if (user != nullptr) {
            switched = SwitchedUser{true, user->pw_name, user->pw_dir};
            if (gid == NO_GID)
                gid = user->pw_gid;
            std::vector<gid_t> groups;
            if (!groups_of(switched.name.c_str(), gid, groups)) {
                report_id_failure("getgrouplist");
                return 1;
            }
            if (refuse_root_group(gid, groups))
                return 1;
            if (setgroups(groups.size(), groups.data()) == -1) {
                report_id_failure("setgroups");
                return 1;
            }
        } else if (gid != NO_GID) {
            if (setgroups(1, &gid) == -1) {
                report_id_failure("setgroups");
                return 1;
            }
        } else if (uid != NO_UID) {
            report(ReportKind::failure, "GID must be set!\n");
            return 1;
        }
    }
    if (gid != NO_GID && setgid(gid) == -1) {
        report_id_failure("setgid");
        return 1;
    }
    if (uid == NO_UID)
        return 0;
    if (setuid(uid) == -1) {
        report_id_failure("setuid");
        return 1;
    }
    if (setuid(0) == 0) {
        report(ReportKind::failure, "Can't drop privileges: root regained after setuid\n");
        return 1;
    }
    if (switching && !set_user_environment(switched))
        return 1;
    return 0;
}
