/*
 * Puts each frame or authentication step to the tags that are present, in the order they were
 * added, and merges their replies into what one receiver hears. A tag has power only while it is
 * present and the field is on, so entering, leaving and switching the field each pass the change
 * on to the tag.
 */
#include "field.h"

#include <algorithm>

namespace sim {

Field::Slot *Field::slot(const std::string &name)
{
    for (Slot &s : slots_)
        if (s.tag->profile().name == name)
            return &s;
    return nullptr;
}

bool Field::add(const TagSpec &profile)
{
    if (slot(profile.name))
        return false;
    // A new tag starts outside the field. The vector may move its slots as it grows, but the tag
    // itself stays put, so a pointer from find remains good.
    slots_.push_back({std::make_unique<Tag>(profile), false});
    return true;
}

const Tag *Field::find(const std::string &name)
{
    Slot *s = slot(name);
    return s ? s->tag.get() : nullptr;
}

bool Field::enter(const std::string &name, uint64_t now_ns)
{
    Slot *s = slot(name);
    if (!s)
        return false;
    // Entering twice changes nothing: a tag already inside is not powered up again.
    if (!s->present) {
        s->present = true;
        s->tag->power(powered_, now_ns);
    }
    return true;
}

bool Field::leave(const std::string &name)
{
    Slot *s = slot(name);
    if (!s)
        return false;
    s->present = false;
    s->tag->power(false, 0);
    return true;
}

void Field::set_powered(bool on, uint64_t now_ns)
{
    if (on == powered_)
        return;
    powered_ = on;
    for (Slot &s : slots_)
        if (s.present)
            s.tag->power(on, now_ns);
}

Reception superpose(const std::vector<Bits> &answers)
{
    Reception r;
    size_t len = 0;
    for (const Bits &a : answers)
        len = std::max(len, a.size());
    for (size_t i = 0; i < len; i++) {
        unsigned ones = 0, senders = 0;
        for (const Bits &a : answers) {
            if (i < a.size()) {
                senders++;
                ones += a[i];
            }
        }
        // Answers of unequal length also collide once one has ended. For 101 and 11, index 1
        // differs and index 2 has one sender of two, so the collision is 1 and the bits are 111.
        bool collided = senders != answers.size() || (ones != 0 && ones != senders);
        if (collided && r.collision < 0)
            r.collision = static_cast<int>(i);
        // both subcarrier halves modulated: the receiver sees a 1
        r.bits.push_back(ones != 0);
    }
    return r;
}

template <class F> Reception Field::answers(F ask)
{
    std::vector<Bits> all;
    for (Slot &s : slots_) {
        if (!s.present)
            continue;
        Bits a = ask(*s.tag);
        // A silent tag must stay out of the list, or superpose would see a missing sender and mark
        // a collision at every bit.
        if (!a.empty())
            all.push_back(std::move(a));
    }
    return superpose(all);
}

Reception Field::exchange(const Bits &frame, bool crypto, uint64_t start_ns)
{
    return answers([&](Tag &t) { return t.receive(frame, crypto, start_ns); });
}

// The tag's nonce and its answer to the reader's challenge; the cipher is not
// modelled, so their values carry no meaning.
Bits Field::nonce()
{
    uint32_t n = static_cast<uint32_t>(nonces_());
    return to_bits({static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                    static_cast<uint8_t>(n >> 24)});
}

Reception Field::auth_request(uint8_t command, uint8_t block)
{
    return answers([&](Tag &t) { return t.auth_request(command, block) ? nonce() : Bits{}; });
}

Reception Field::auth_answer(const uint8_t *key, const uint8_t *uid4)
{
    return answers([&](Tag &t) { return t.auth_answer(key, uid4) ? nonce() : Bits{}; });
}

} // namespace sim
