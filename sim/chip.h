// The MFRC522 reader chip: its registers, FIFO, command engine, timer and CRC
// coprocessor.  The model is lazy: every register access first brings the
// chip up to the current virtual time.
#pragma once

#include "field.h"

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace sim {

class Chip {
public:
    explicit Chip(Field &field);

    // Power-on and SoftReset: every register to its reset value, FIFO empty.
    void reset();
    // What VersionReg reads: 0x92 for version 2.0, 0x91 for 1.0, other values for clones.
    void set_version(uint8_t version);
    uint8_t read(uint8_t address, uint64_t now);
    void write(uint8_t address, uint8_t value, uint64_t now);
    // Runs what happens inside the chip up to the given time.
    void advance(uint64_t now);

private:
    // answer_head: the start bit and the first four data bits of an answer,
    // after which TAuto stops the timer.
    enum class Phase { none, transmitting, waiting, answer_head, receiving };

    void start_command(uint8_t command);
    void end_command();
    Bits take_frame();
    void start_transmit(const Bits &bits);
    void end_transmit();
    void listen();
    void start_receive();
    uint64_t answer_head_ns() const;
    void answer_head_received();
    void end_receive();
    void store_in_mem_buffer();
    bool fifo_blocked();
    void deliver(const Reception &rx);
    bool crc_checks(const Bits &bits) const;
    void authenticate_step();
    void start_timer();
    void stop_timer();
    void expire_timer();
    uint16_t timer_value() const;
    uint64_t tick_cycles() const;
    void fifo_push(uint8_t byte);
    uint8_t fifo_pop();
    void fifo_changed();
    void feed_crc();
    void raise(uint8_t com_irq);
    void set_error(uint8_t error);
    uint8_t status1() const;
    uint8_t status2() const;
    uint16_t crc_preset() const;

    Field &field_;
    std::array<uint8_t, 64> reg_{};
    std::vector<uint8_t> fifo_;
    std::array<uint8_t, 25> mem_buffer_{};   // Mem's internal buffer
    std::minstd_rand random_;                 // GenerateRandomID: the same in every run
    uint64_t now_ = 0;

    uint8_t version_;
    uint8_t command_ = 0;
    uint16_t crc_ = 0;
    bool crc_ready_ = false;
    bool crypto_on_ = false;

    // The air interface: what is being sent or received and when it ends.
    Phase phase_ = Phase::none;
    uint64_t phase_end_ = 0;
    Bits tx_;
    uint64_t tx_start_ = 0;
    Reception rx_;                      // the tags' answer to tx_
    uint64_t rx_start_ = 0;             // when it begins on air; never: none comes
    int auth_step_ = 0;                 // MFAuthent: 1 request sent, 2 answer sent
    std::array<uint8_t, 12> auth_{};    // command, block, key, UID

    bool timer_running_ = false;
    uint64_t timer_start_ = 0;
    uint64_t timer_end_ = 0;
    uint16_t timer_reload_ = 0;
    uint16_t timer_stopped_value_ = 0;
};

} // namespace sim
