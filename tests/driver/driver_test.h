// What the driver's tests share: the bus brought up as the daemon does it, a
// simulated reader in a fixture, and the recorded SPI traffic read back as
// register accesses and as the frames the chip was told to send.
#pragma once

#include "mfrc522.h"
#include "rfid.h"
#include "register_log.h"
#include "sim_board.h"
#include "sim_setup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Register accesses decoded from recorded SPI frames.
std::vector<RegisterAccess> accesses(const std::vector<sim::SpiFrame> &frames);

std::vector<uint8_t> bytes_of(const uint8_t *data, size_t length);

using RegisterWrite = std::pair<uint8_t, uint8_t>;   // address, value
std::vector<RegisterWrite> writes_of(const std::vector<RegisterAccess> &log);
// What the reset writes after the antenna is on: timer, modulation, CRC
// preset, receiver and drivers, in this order.
extern const std::vector<RegisterWrite> reset_configuration;
// The unmodulated field that tags in it need to power up, and that the
// driver gives after switching it on.
inline constexpr uint64_t FIELD_GUARD_NS = 5'100'000;

// ISO/IEC 14443-3 CRC_A, computed here independently of the chip.
std::vector<uint8_t> crc_a(const std::vector<uint8_t> &data);
// A sent frame's bytes as they went on the air: with the CRC_A that the
// chip added, if it did.
std::vector<uint8_t> on_air(const SentFrame &frame);

// The SELECT code of each cascade level.
inline constexpr uint8_t SEL_CODES[] = {PICC_SEL_CL1, PICC_SEL_CL2, PICC_SEL_CL3};
// The SELECT frames of a UID, one per cascade level, as ISO/IEC 14443-3
// builds them: cascade tag, BCC, CRC_A.
std::vector<std::vector<uint8_t>> select_frames(const std::vector<uint8_t> &uid);

// Register accesses of what runs in f on board.
template <typename F> std::vector<RegisterAccess> traffic(sim::SimBoard &board, F f)
{
    board.clear_frames();
    board.record_frames(true);
    f();
    board.record_frames(false);
    return accesses(board.frames());
}

class SimTest : public ::testing::Test {
public:
    sim::SimBoard sim;

    void SetUp() override;
    void TearDown() override { debug = 0; }

    // A tag moved into the field, and given the time it takes to power up.
    void enter(const std::string &name);
    // A tag added and moved into the field as above.
    void put(const sim::TagSpec &tag);
    // The same, and selected with the driver's own commands.
    void select(const sim::TagSpec &tag);
    // Register accesses of what runs in f.
    template <typename F> std::vector<RegisterAccess> traffic(F f) { return ::traffic(sim, f); }
};
