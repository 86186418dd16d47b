/*
 * Appends function pointers to a fixed array and calls them back synchronously for each event.
 */
#include "events.h"

#include "events_testing.h"

#include <algorithm>

namespace {

Listener listeners[EVENT_LISTENERS_MAX];
size_t listener_count;

} // namespace

bool listen_to_events(Listener listener)
{
    if (std::find(listeners, listeners + listener_count, listener) != listeners + listener_count)
        return true;
    // Tested after the search, so a listener already in a full table still gets true.
    if (listener_count == EVENT_LISTENERS_MAX)
        return false;
    listeners[listener_count++] = listener;
    return true;
}

void emit(const Event &event)
{
    for (size_t i = 0; i < listener_count; ++i)
        listeners[i](event);
}

void clear_event_listeners()
{
    listener_count = 0;
}
