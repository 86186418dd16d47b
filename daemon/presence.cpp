#include "presence.h"

#include "board.h"

#include <algorithm>
#include <cstring>

void PresenceTracker::start(uint32_t gone_ms)
{
    on_ = true;
    gone_us_ = static_cast<uint64_t>(gone_ms) * 1000;
}

bool PresenceTracker::track(const Tag &tag)
{
    if (!on_ || count_ == PRESENCE_TRACKED_MAX)
        return false;
    tracked_[count_++] = Tracked{tag, polling_time_us()};
    return true;
}

bool PresenceTracker::found_again(const Tag &tag)
{
    Tracked *known = on_ ? find(tag) : nullptr;
    if (known == nullptr)
        return false;
    known->last_answer_us = polling_time_us();
    return true;
}

void PresenceTracker::check(PresenceCheck present, GoneHandler gone)
{
    for (size_t i = 0; i < count_;) {
        Tracked &tracked = tracked_[i];
        const bool answered = present(tracked.tag.serial, tracked.tag.serial_length) == PCD_OK;
        const uint64_t now = polling_time_us();
        if (answered || now - tracked.last_answer_us < gone_us_) {
            if (answered)
                tracked.last_answer_us = now;
            ++i;
            continue;
        }
        // Out of the table before it is told, so that whatever gone does
        // (a command, a tag handled meanwhile) sees the table without it.
        const Tag left = tracked.tag;
        std::copy(tracked_ + i + 1, tracked_ + count_, tracked_ + i);
        --count_;
        gone(left);
    }
}

void PresenceTracker::hold()
{
    if (on_ && holds_++ == 0)
        hold_started_us_ = board().monotonic_us();
}

void PresenceTracker::release()
{
    if (on_ && --holds_ == 0)
        held_us_ += board().monotonic_us() - hold_started_us_;
}

uint64_t PresenceTracker::polling_time_us()
{
    return (holds_ > 0 ? hold_started_us_ : board().monotonic_us()) - held_us_;
}

PresenceTracker::Tracked *PresenceTracker::find(const Tag &tag)
{
    for (size_t i = 0; i < count_; ++i)
        if (tracked_[i].tag.serial_length == tag.serial_length &&
            std::memcmp(tracked_[i].tag.serial, tag.serial, tag.serial_length) == 0)
            return &tracked_[i];
    return nullptr;
}
