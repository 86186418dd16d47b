// The air between the reader chip and the tags: which tags are in the field,
// whether the field is on, and what the chip hears when several tags answer
// at once.
#pragma once

#include "air.h"
#include "tag.h"

#include <memory>
#include <random>
#include <string>

namespace sim {

// What the receiver gets from the air.  Where the answering tags' bits
// differ (or only some of them still send), the bit is a collision.
struct Reception {
    Bits bits;              // empty: nobody answered
    int collision = -1;     // index of the first collided bit, -1 for none
};

class Field {
public:
    // False when a tag of that name is already defined.
    bool add(const TagSpec &profile);
    const Tag *find(const std::string &name);
    // False for an unknown tag.  Times are virtual, in ns.
    bool enter(const std::string &name, uint64_t now_ns);
    bool leave(const std::string &name);

    void set_powered(bool on, uint64_t now_ns);
    bool powered() const { return powered_; }

    // A frame from the chip that began at start_ns, and the answers of
    // every tag in the field.
    Reception exchange(const Bits &frame, bool crypto, uint64_t start_ns);
    // The tag side of MFAuthent (see Tag::auth_request, Tag::auth_answer).
    Reception auth_request(uint8_t command, uint8_t block);
    Reception auth_answer(const uint8_t *key, const uint8_t *uid4);

private:
    struct Slot {
        std::unique_ptr<Tag> tag;
        bool present = false;
    };
    Slot *slot(const std::string &name);
    Bits nonce();
    template <class F> Reception answers(F ask);

    std::vector<Slot> slots_;
    bool powered_ = false;
    std::minstd_rand nonces_;   // the tags' nonces: the same in every run
};

Reception superpose(const std::vector<Bits> &answers);

} // namespace sim
