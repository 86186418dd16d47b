// One ISO/IEC 14443-3 type A tag: its state machine, its cascade levels and
// its memory (MIFARE Ultralight pages or MIFARE Classic blocks).
#pragma once

#include "air.h"
#include "sim_board.h"

#include <array>
#include <random>

namespace sim {

// The first byte of a random 4-byte UID (ISO/IEC 14443-3).
inline constexpr uint8_t RANDOM_UID0 = 0x08;

class Tag {
public:
    enum class State { power_off, idle, ready, active, halt, ready_star, active_star };

    explicit Tag(const TagSpec &profile);

    const TagSpec &profile() const { return profile_; }
    State state() const { return state_; }
    const std::vector<uint8_t> &memory() const { return memory_; }

    // The reader's field at virtual time now: on wakes the tag to IDLE once
    // its power-up time has passed, off takes its power away.
    void power(bool on, uint64_t now_ns);
    // A frame from the reader that began at start_ns (crypto: sent with
    // Crypto1 on); the answer, or nothing when the tag stays silent.
    Bits receive(const Bits &frame, bool crypto, uint64_t start_ns);
    // The two steps of MIFARE authentication as the reader chip runs them:
    // the request, answered by the tag's nonce, and the reader's answer,
    // which the tag accepts only when key and UID are right.
    bool auth_request(uint8_t command, uint8_t block);
    bool auth_answer(const uint8_t *key, const uint8_t *uid4);

private:
    using Level = std::array<uint8_t, 5>;   // UID CLn and BCC

    void set_levels();
    void new_random_uid();
    bool starred() const;
    bool active() const;
    Bits unexpected();
    Bits ready_frame(const std::vector<uint8_t> &bytes, size_t nbits);
    Bits active_frame(const std::vector<uint8_t> &bytes);
    Bits read(uint8_t address);
    Bits write_request(uint8_t address);
    Bits write_data(const std::vector<uint8_t> &bytes);
    Bits write_page(uint8_t page, const uint8_t *data);
    size_t units() const;          // pages or blocks
    size_t unit_size() const;      // 4 or 16 bytes
    bool writable(uint8_t address) const;

    TagSpec profile_;
    std::vector<Level> levels_;
    std::vector<uint8_t> memory_;
    State state_ = State::power_off;
    uint64_t awake_ns_ = 0;        // powered up: frames that begin earlier go unheard
    size_t level_ = 0;             // cascade level being resolved, from 0
    int write_address_ = -1;       // first step of a two-step WRITE seen
    int auth_sector_ = -1;         // sector of a running or finished authentication
    bool authenticated_ = false;
    std::minstd_rand random_;      // random UIDs: the same in every run of a tag of this name
};

// The sector that holds a MIFARE Classic block: 4 blocks a sector for the
// first 32 sectors, 16 after them.
int classic_sector(unsigned block);
bool classic_trailer(unsigned block);

// What a tag answers unless its scenario says otherwise.  A MIFARE Classic
// ATQA carries the UID size in bits 8 and 7 of its first byte (ISO/IEC
// 14443-3): 04 00, 44 00 and 84 00 for 4, 7 and 10 bytes.  An Ultralight
// answers 44 00 whatever the length: a short-hand for the tag type the
// daemon dumps, since real Ultralights have 7-byte UIDs only.
uint16_t default_atqa(Memory memory, size_t uid_length);
uint8_t default_sak(Memory memory);
// Default memory contents of the tag's memory type (and key, for MIFARE Classic).
void set_default_memory(TagSpec &tag);
// The tag's key into key A and key B of every sector trailer.
void set_classic_key(TagSpec &tag);

} // namespace sim
