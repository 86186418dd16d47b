// The daemon's privileges: every rule for UID= and GID= and the whole drop
// from root (or the ids it was started with) to the configured user and
// group, for good, never into root's group; and the environment that tells
// the commands whose they are (HOME, USER, LOGNAME).  The two values are
// read from the configuration here, which knows nothing of the rules.
#pragma once

#include <sys/types.h>

// "No id given": (uid_t)-1 is no valid user id.
inline constexpr uid_t NO_UID = static_cast<uid_t>(-1);
inline constexpr gid_t NO_GID = static_cast<gid_t>(-1);

// The value of UID= (nullptr: the key is absent): 0 with *uid the user to
// switch to (NO_UID: none given), -1 when the rules refuse it (reported).
int uid_setting(const char *text, uid_t *uid);
// The value of GID= (nullptr: the key is absent): 0 with *gid the group
// (NO_GID: none given), -1 when it is no group id or root's (reported).
int gid_setting(const char *text, gid_t *gid);
// Switches to the UID= user and the GID= group, every step checked and
// root's groups gone, and sets HOME, USER and LOGNAME for that user; 0 when
// done or when there is nothing to do, 1 when the daemon must not go on
// (reported), also when the user would be in root's group.
int drop_privileges();
