// The command runner: every command the daemon runs (a tag line's, the
// new-tag and the every-tag setting's) goes through here.  It owns the
// child: the shell in a process group of its own, with the daemon's user and
// groups as they are, the tag in its environment, /dev/null (in debug mode
// the daemon's standard error for output) as its streams and no other
// descriptor; the time limit and the kill of the whole group; and the
// outcome lines.
#pragma once

#include "tag.h"

#include <sys/types.h>

// A command that was started and is not yet reaped.
struct RunningCommand {
    pid_t pid = -1;                            // the shell; also the number of its process group
    char tag_key[sizeof Tag::tag_key] = "";    // the tag it runs for, named in its outcome lines
};

// Starts the command through the shell for the tag, in a process group of
// its own.  True with running set; false when it could not be started
// (reported).
bool start_command(const char *command, const Tag &tag, RunningCommand &running);
// Looks, without waiting, whether the command has ended.  True when it is
// done with: it ended (its outcome reported) or it cannot be waited for
// (reported); false while it runs.
bool command_ended(RunningCommand &running);
// Kills the command's whole process group, reaps the shell and reports that
// it was killed at the time limit.
void kill_command(RunningCommand &running);

// Runs the command for the tag and waits for its end within the pass: a
// look every 10 ms, killed after the limit of looks.
void run_command(const char *command, const Tag &tag);
// A command setting's command, unless the setting is absent or empty.
void run_setting_command(const char *command, const Tag &tag);

// How many 10 ms looks a command gets before it is killed (6000: 60 s).
void set_command_poll_limit(int polls);
// The shell that runs the commands ("/bin/sh"); tests point it at a file
// that cannot be run.
void set_shell_path(const char *path);
