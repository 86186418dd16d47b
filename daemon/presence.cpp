#include "presence.h"

#include "board.h"
#include "rfid.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t NS_PER_MS = 1000000;

} // namespace

void PresenceTracker::start(uint32_t gone_ms)
{
    on_ = true;
    // The 64-bit constant widens the product: 60000 ms becomes 60000000000 ns, which 32 bits can't
    // hold.
    gone_ns_ = gone_ms * NS_PER_MS;
}

void PresenceTracker::set_held_time(uint32_t held_ms)
{
    held_after_ns_ = held_ms * NS_PER_MS;
}

bool PresenceTracker::track(const Tag &tag)
{
    if (!on_ || count_ == PRESENCE_TRACKED_MAX || random_uid(tag.serial, tag.serial_length))
        return false;
    const uint64_t now = polling_time_ns();
    tracked_[count_++] = Tracked{tag, now, now, false};
    return true;
}

bool PresenceTracker::found_again(const Tag &tag)
{
    Tracked *known = on_ ? find(tag) : nullptr;
    if (known == nullptr)
        return false;
    known->last_answer_ns = polling_time_ns();
    return true;
}

// Once a WUPA goes unanswered the field is empty: the tags after it count
// as not answering without frames of their own.
void PresenceTracker::check(PresenceCheck present, GoneHandler gone)
{
    bool field_empty = false;
    for (size_t i = 0; i < count_;) {
        Tracked &tracked = tracked_[i];
        const PcdStatus status = field_empty ? PCD_NO_TAG : present(tracked.tag.serial, tracked.tag.serial_length);
        field_empty = status == PCD_NO_TAG;
        const bool answered = status == PCD_OK;
        const uint64_t now = polling_time_ns();
        if (answered || now - tracked.last_answer_ns < gone_ns_) {
            if (answered)
                tracked.last_answer_ns = now;
            ++i;
            continue;
        }
        // Out of the table before it is told: what gone does (a command)
        // never sees it tracked.
        const Tag left = tracked.tag;
        std::copy(tracked_ + i + 1, tracked_ + count_, tracked_ + i);
        --count_;
        gone(left);
    }
}

void PresenceTracker::check_held(HeldHandler held)
{
    if (held_after_ns_ == 0)
        return;
    // By the last answer, not by the time now: a tag that left before the
    // held time and is not gone yet is not held.
    for (size_t i = 0; i < count_; ++i) {
        Tracked &tracked = tracked_[i];
        if (!tracked.held && tracked.last_answer_ns - tracked.handled_ns >= held_after_ns_) {
            tracked.held = true;
            held(tracked.tag);
        }
    }
}

void PresenceTracker::hold()
{
    if (on_ && holds_++ == 0)
        hold_started_ns_ = board().monotonic_ns();
}

void PresenceTracker::release()
{
    if (on_ && --holds_ == 0)
        held_ns_ += board().monotonic_ns() - hold_started_ns_;
}

uint64_t PresenceTracker::polling_time_ns()
{
    // With 100 ns held before, a hold from 500 to 800 reads 400 throughout, and still 400 right
    // after release.
    return (holds_ > 0 ? hold_started_ns_ : board().monotonic_ns()) - held_ns_;
}

PresenceTracker::Tracked *PresenceTracker::find(const Tag &tag)
{
    // Comparing lengths first keeps a 4-byte UID from matching the start of a 7-byte one.
    for (size_t i = 0; i < count_; ++i)
        if (tracked_[i].tag.serial_length == tag.serial_length &&
            std::memcmp(tracked_[i].tag.serial, tag.serial, tag.serial_length) == 0)
            return &tracked_[i];
    return nullptr;
}
