/*
 * Turns tag events into commands: read_hook fills a hook's command at start-up, and hear_for_hooks
 * later passes it, with its key and the event's tag, to start_hook.
 */
#include "hooks.h"

#include "command.h"
#include "config.h"

namespace {

struct HookSetting {
    const char *key;
    char command[255];   // empty: the hook does nothing
};

// Indexed by the Hook value, so the rows must keep the enum's order.
HookSetting settings[] = {
    {"NEW_TAG_COMMAND=", ""},
    {"EVERY_TAG_COMMAND=", ""},
    {"TAG_REMOVED_COMMAND=", ""},
    {"TAG_HELD_COMMAND=", ""},
};

void start(Hook hook, const Tag &tag)
{
    const HookSetting &setting = settings[static_cast<unsigned>(hook)];
    start_hook(setting.key, setting.command, tag);
}

} // namespace

bool read_hook(Hook hook)
{
    HookSetting &setting = settings[static_cast<unsigned>(hook)];
    return find_config_text(setting.key, setting.command);
}

void hear_for_hooks(const Event &event)
{
    switch (event.kind) {
    case EventKind::tag_handled:
        if (event.outcome == TagOutcome::new_tag)
            start(Hook::new_tag, *event.tag);
        start(Hook::every_tag, *event.tag);
        break;
    case EventKind::tag_gone:
        start(Hook::tag_removed, *event.tag);
        break;
    case EventKind::tag_held:
        start(Hook::tag_held, *event.tag);
        break;
    // The other kinds start nothing; reader and stopping events carry no tag to dereference.
    default:
        break;
    }
}
