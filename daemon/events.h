// The daemon's events: what happened, said once by whoever saw it (the
// polling loop, the reader's health code, the stop), and heard by every
// listener registered at start-up: the command runner's hooks, MQTT, the
// feedback pin and a test's own listener.  The table of listeners is fixed
// and small and filled before the polling loop begins, so that nothing is
// allocated in the loop; listeners are told in the order they registered,
// on the daemon's thread, and must not emit in turn.  What an event points
// to lives only while it is told.
#pragma once

#include "tag.h"

#include <cstddef>
#include <cstdint>

enum class EventKind : uint8_t {
    tag_found,     // a tag was selected and its handling begins, before a tag line's command runs: tag
    tag_handled,   // a tag was selected and handled: tag and outcome
    tag_gone,      // a tracked tag has left the field: tag
    tag_held,      // a tracked tag still lies on the reader TAG_HELD_MS after it was handled: tag
    reader_lost,   // the reader stopped answering, or none answered at start-up: reason
    reader_back,   // a lost reader answers again
    stopping,      // the daemon is being stopped: signal_number
};

// How the handling of a tag ended.
enum class TagOutcome : uint8_t {
    exited,          // a tag line's command ended by exit: status
    signalled,       // a tag line's command ended by a signal: status is the signal's number
    killed,          // a tag line's command was killed at the time limit
    not_run,         // a tag line's command could not be started, or not be waited for (reported)
    new_tag,         // no tag line: reported as a new tag
    unread,          // the configuration was still being written: neither run nor reported as new
};

struct Event {
    EventKind kind = EventKind::tag_handled;
    const Tag *tag = nullptr;                  // tag_found, tag_handled, tag_gone, tag_held
    TagOutcome outcome = TagOutcome::new_tag;  // tag_handled
    int status = 0;                            // exited: the exit status; signalled: the signal
    const char *reason = "";                   // reader_lost: what was found ("antenna off")
    int signal_number = 0;                     // stopping
};

using Listener = void (*)(const Event &event);

inline constexpr size_t EVENT_LISTENERS_MAX = 8;

// At start-up: adds a listener to the table; one that is in it already stays
// where it is, so that a start-up run again adds nothing.  False when the
// table is full.
bool listen_to_events(Listener listener);
// Tells every listener of the event, in the order they registered.
void emit(const Event &event);
