// The presence of handled tags: which of the tags the daemon has handled and
// halted are still in the field, so that a tag lying on the reader, or one
// that wobbles at the edge of the field, is handled once, and its leaving is
// told.  It owns the table of tracked tags (up to PRESENCE_TRACKED_MAX), the
// polling clock that ages them and the rule of when a tag is gone: when it
// has answered no check for the gone time of polling time.  Time while the
// loop is held (a tag being handled, a command running in the pass) is no
// polling time: no tag is checked then, so none can leave.  A tag that
// still answers the held time of polling time after it was handled is held,
// once a presence.  The frames of a
// check (WUPA, SELECT of the tag's UID at each cascade level, HLTA) are the
// driver's.
#pragma once

#include "rc522.h"
#include "tag.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t PRESENCE_TRACKED_MAX = 8;
// TAG_GONE_MS=
inline constexpr uint32_t TAG_GONE_MS_DEFAULT = 1000;
inline constexpr uint32_t TAG_GONE_MS_MIN = 100;
inline constexpr uint32_t TAG_GONE_MS_MAX = 60000;
// TAG_HELD_MS=
inline constexpr uint32_t TAG_HELD_MS_MIN = 300;
inline constexpr uint32_t TAG_HELD_MS_MAX = 60000;

// Whether the tag of this serial number still answers: PCD_OK when it does
// (and is halted again); PCD_NO_TAG when nothing in the field answers at
// all, so that no other tag is asked in that check.
using PresenceCheck = PcdStatus (*)(const uint8_t *serial, uint8_t serial_length);
// Told of a tracked tag that is gone, once it is no longer tracked.
using GoneHandler = void (*)(const Tag &tag);
// Told of a tracked tag that is held.
using HeldHandler = void (*)(const Tag &tag);

class PresenceTracker {
public:
    // Tracking begins, with the gone time in milliseconds.  Until then every
    // operation does nothing: the board is not even asked the time.
    void start(uint32_t gone_ms);
    // Tags are held after held_ms of polling time; 0 (the default): never.
    void set_held_time(uint32_t held_ms);

    // A tag handled and halted now: tracked from now on.  False when the
    // table is full, or for a random UID (which no check could find again):
    // the tag is not tracked, and nothing tells its leaving.
    bool track(const Tag &tag);
    // A tag that a request found and selected: true when it is tracked (it
    // left and came back before it was gone), which counts as an answer.
    bool found_again(const Tag &tag);
    // Checks every tracked tag; each that has been gone for the gone time
    // leaves the table and is then handed to gone.
    void check(PresenceCheck present, GoneHandler gone);
    // After check: hands each tracked tag that answered a check the held
    // time after it was handled, and was not held yet, to held.
    void check_held(HeldHandler held);

    // The loop is held from hold() to the matching release(), which may
    // nest: that time is no polling time.
    void hold();
    void release();

private:
    struct Tracked {
        Tag tag;
        uint64_t last_answer_ns;   // polling time of the last check it answered
        uint64_t handled_ns;       // polling time when it was handled
        bool held;
    };

    uint64_t polling_time_ns();
    Tracked *find(const Tag &tag);

    bool on_ = false;
    uint64_t gone_ns_ = 0;
    uint64_t held_after_ns_ = 0;   // 0: no tag is held
    Tracked tracked_[PRESENCE_TRACKED_MAX] = {};
    size_t count_ = 0;
    uint64_t held_ns_ = 0;          // held time so far, taken off the board's clock
    uint64_t hold_started_ns_ = 0;  // of the outermost hold
    unsigned holds_ = 0;
};
