// The daemon's own MQTT client, on libmosquitto, which it loads only when
// MQTT_HOST= is set (see mqtt_start): the MQTT_ settings and the
// broker's login, one connection kept up by a network thread of its own
// (connect, reconnect with growing waits, the will), the retained status,
// owner and reader topics, Home Assistant's discovery documents, and a
// queue of at most MQTT_QUEUE_LIMIT tag, removal and held messages, handed
// to the library only while connected and dropped once older than
// MQTT_MAX_AGE_S=; and BASE/feedback, handed to the feedback pin.  A
// connection is kept only while no other reader is online on the same base
// topic.  The polling loop never waits on the network: every call below
// returns at once (mqtt_stop aside, which waits MQTT_STOP_MS at most).
// Without MQTT_HOST= none of it runs and every call does nothing.
//
// The network thread reports its connection lines through report() and
// reads the board's clock, so the board's syslog and clock take calls from
// two threads.
#pragma once

#include "events.h"

#include <cstddef>

// Tag, removal and held messages kept while the broker is away; then the
// oldest go.
inline constexpr size_t MQTT_QUEUE_LIMIT = 100;
// The longest mqtt_stop waits for the broker to take "offline".
inline constexpr unsigned MQTT_STOP_MS = 2000;

// Reads MQTT_HOST=, MQTT_PORT=, MQTT_TOPIC=, MQTT_LOGIN_FILE=, MQTT_CAFILE=,
// MQTT_DISCOVERY= and MQTT_MAX_AGE_S=, the login file and the machine's id,
// at start-up while still root (after feedback_start: BASE/feedback and its
// buttons are the feedback pin's).  0, or 1 when start-up must fail
// (already reported).
int mqtt_read_settings();
// The reader as Home Assistant's device shows it ("MFRC522 version 2.0"),
// once the chip has been asked, before mqtt_start.
void mqtt_reader_model(const char *model);
// After the privilege drop: loads libmosquitto, checks that the daemon's
// user can read the CA file, then starts the network thread, which
// connects.  0, or 1 when start-up must fail (already reported; a library
// that cannot be loaded or lacks a function is one).
int mqtt_start();

// Whether MQTT_HOST= set the client up: the daemon then follows the tags
// that stay, so that a removal can be published.
bool mqtt_enabled();
// The listener of the client: a tag found (published on BASE/tag as a
// handled tag, at once rather than after its command), a tag gone
// (BASE/removed), a tag held on the reader (BASE/held), the reader lost and
// back (BASE/reader "lost" and "ok"), and the daemon stopping (mqtt_stop).
void mqtt_hear(const Event &event);

// The daemon stops: "offline" on BASE/status, then the connection is closed;
// within MQTT_STOP_MS even when the broker does not answer.  From the
// daemon's thread, not from a signal handler.
void mqtt_stop();
