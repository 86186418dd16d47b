// The feedback pin (FEEDBACK_PIN=): a second output that tells an accepted
// tag from a refused one, for a green and a red LED or a buzzer.  It owns
// the two patterns (accept: high 1000 ms; refuse: three times high 150 ms
// and low 150 ms), the one that runs and its edges on the board's clock,
// FEEDBACK= (what starts a pattern: a tag's outcome, BASE/feedback, or
// both), and the hand-over of BASE/feedback payloads from MQTT's network
// thread to the daemon's.
//
// It has no thread of its own: with a feedback pin, the daemon's board is
// one whose every sleep (the idle sleep, the 10 ms looks at a running tag
// line's command, the driver's waits for the chip) wakes for each edge due
// in it and then sleeps out its length, so each edge comes at its time and
// no pass takes longer; while BASE/feedback drives the pin it also wakes
// every 10 ms for a payload handed over.  Without a feedback pin nothing here touches the
// board.
#pragma once

#include <cstddef>
#include <cstdint>

// FEEDBACK=: what starts a pattern.
enum class FeedbackMode : uint8_t {
    outcome,   // the outcome of a handled tag (the default)
    mqtt,      // payloads on BASE/feedback
    both,
};

// What the pin does next: a pattern, or held at a level until the next.
enum class FeedbackPattern : uint8_t { accept, refuse, on, off };

// At start-up, after HW_init and before the MQTT settings: reads FEEDBACK=
// and, when the feedback pin is an output (ready), puts the feedback pin's
// board in front of the daemon's and listens to the tags' outcomes.  0, or
// 1 when start-up must fail (already reported).
int feedback_start(bool ready);
// Whether BASE/feedback drives the pin: the MQTT client subscribes to it.
bool feedback_from_mqtt();

// A payload of BASE/feedback, from MQTT's network thread: "accept",
// "refuse", "on" or "off" is handed to the daemon's thread, which starts it
// at its next look; any other payload is ignored (told once, in debug mode).
void feedback_payload(const void *payload, size_t length);

// Starts a payload handed over, and drives the edges that are due: at every
// sleep of the daemon's board.
void feedback_tend();
