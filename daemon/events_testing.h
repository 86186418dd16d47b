// Test hooks of the events: a test that registers listeners of its own in
// one process starts each case from an empty table.
#pragma once

// Every listener leaves the table.
void clear_event_listeners();
