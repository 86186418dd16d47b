#include "privileges.h"

#include "config.h"
#include "report.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Ids from 0 to 99 belong to the system; the daemon does not run as one.
constexpr unsigned long long lowest_daemon_uid = 100;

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
    if (!parse_id(text, &id)) {
        report(ReportKind::failure, "Invalid GID: %s\n", text);
        return -1;
    }
    *gid = static_cast<gid_t>(id);
    return 0;
}

// Started by root: the supplementary groups of the UID= user from the group
// database, with GID= or else the user's primary group as its group; a UID=
// without an entry takes the GID= group alone.  Root's own groups never
// stay.  Then the group, then the user, and root must be gone.  Not root,
// the daemon cannot take other groups: the ids given must be its own, which
// setgid and setuid accept without root.
int drop_privileges()
{
    uid_t uid;
    gid_t gid;
    if (read_conf_uid(&uid, &gid) != 0)
        return 1;
    if (geteuid() == 0) {
        const struct passwd *user = uid != NO_UID ? getpwuid(uid) : nullptr;
        if (user != nullptr) {
            if (gid == NO_GID)
                gid = user->pw_gid;
            if (initgroups(user->pw_name, gid) == -1) {
                report_id_failure("initgroups");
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
    return 0;
}
