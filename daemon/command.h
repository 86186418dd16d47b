// The command runner: every command the daemon runs (a tag line's, and the
// command settings' hooks, such as NEW_TAG_COMMAND= and EVERY_TAG_COMMAND=)
// goes through here.  It owns the child: the shell in a process group of its
// own, with the daemon's user and groups as they are, the tag in its
// environment, /dev/null (in debug mode the daemon's standard error for
// output) as its streams, no other descriptor, and default signal
// dispositions with nothing blocked; the time limit and the kill of the
// whole group; the outcome lines; and the table of every command still
// running, so that none is left behind when the daemon ends.
//
// A tag line's command runs within the pass, which waits for it.  A hook
// runs in the background: the loop goes on polling, and the hooks are
// tended (reaped, or killed at the limit) at every pass and at every look at
// a tag line's command.
#pragma once

#include "events.h"
#include "tag.h"

#include <sys/types.h>

#include <cstdint>

// How often the pass looks whether a tag line's command has ended.
inline constexpr uint32_t COMMAND_POLL_US = 10000;

// A command that was started and is not yet reaped.
struct RunningCommand {
    pid_t pid = -1;                            // the shell; also the number of its process group
    char tag_key[sizeof Tag::tag_key] = "";    // the tag it runs for, named in its outcome lines
    // The setting that runs it as a hook, without its '=' (named in its
    // outcome lines); empty for a tag line's command.
    char setting_name[32] = "";
    uint64_t started_ns = 0;                   // on the command clock
    // The child failed before the shell ran (told then): its exit status is
    // the runner's, not the shell's.
    bool shell_never_ran = false;
    // A kill of its group failed (told once); it is tried again.
    bool kill_failed = false;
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
// it was killed at the time limit.  False when the kill failed (reported
// once a command): the command still runs.
bool kill_command(RunningCommand &running);

// How a tag line's command ended: exited (status: its exit status),
// signalled (status: the signal's number), killed at the time limit, or
// not run.
struct CommandOutcome {
    TagOutcome outcome = TagOutcome::not_run;
    int status = 0;
};

// Runs the tag line's command for the tag and waits for its end within the
// pass: a look every 10 ms, killed after the limit of looks.
CommandOutcome run_command(const char *command, const Tag &tag);

// How many hooks may run at once; one more is not started (reported).
inline constexpr int MAX_HOOKS = 4;
// Starts the command of a command setting (its key, such as
// "EVERY_TAG_COMMAND=") for the tag in the background, unless the command
// is empty.
void start_hook(const char *setting_key, const char *command, const Tag &tag);
// Reaps the hooks that have ended and kills those that have run past the
// time limit; one whose kill failed keeps its place, and its kill is tried
// again at the next look.
void tend_hooks();
// Kills every running command (the tag line's being waited for and the
// hooks) with its process group and reaps it, without outcome lines: the
// daemon is ending.
void end_all_commands();
