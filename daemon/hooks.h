// The command settings' hooks: NEW_TAG_COMMAND= for a new tag,
// EVERY_TAG_COMMAND= for every handled tag (after NEW_TAG_COMMAND= for a new
// one), TAG_REMOVED_COMMAND= for a handled tag that has left and
// TAG_HELD_COMMAND= for one held on the reader.  Each
// command is read once at start-up; the hooks listen to the daemon's events
// and start their commands through the command runner, in the background.
#pragma once

#include "events.h"

enum class Hook : unsigned char { new_tag, every_tag, tag_removed, tag_held };

// At start-up: the hook's command, its line logged as any setting's, and
// none when the key is absent.  True when the hook has a command.
bool read_hook(Hook hook);
// The listener of the hooks.
void hear_for_hooks(const Event &event);
