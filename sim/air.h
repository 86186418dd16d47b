// What travels between the reader chip and the tags: frames as bit strings in
// the order they go on air (least significant bit of each byte first, parity
// bits left out), the CRC_A both sides append, and the 106 kbit/s timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

using Bits = std::vector<uint8_t>;   // one 0/1 value per bit

// Carrier frequency 13.56 MHz: durations are counted in carrier cycles.
inline constexpr uint64_t carrier_hz = 13560000;
inline constexpr uint64_t bit_cycles = 128;        // 106 kbit/s
inline constexpr uint64_t fdt_last_one = 1236;     // frame delay after a final 1
inline constexpr uint64_t fdt_last_zero = 1172;    // frame delay after a final 0

uint64_t cycles_to_ns(uint64_t cycles);

inline constexpr uint16_t crc_a_preset = 0x6363;

// The CRC of ISO/IEC 14443-3 from the given preset (crc_a_preset for CRC_A).
uint16_t crc16(uint16_t preset, const uint8_t *data, size_t len);
// The bytes followed by their CRC, low byte first.
std::vector<uint8_t> with_crc(std::vector<uint8_t> bytes, uint16_t preset = crc_a_preset);
// True when the last two bytes are the CRC_A of the ones before.
bool crc_ok(const std::vector<uint8_t> &bytes);

// nbits bits of bytes, byte 0 first, least significant bit first.
Bits to_bits(const std::vector<uint8_t> &bytes, size_t nbits);
Bits to_bits(const std::vector<uint8_t> &bytes);
// Bits packed into bytes; a partial last byte keeps its bits at the bottom.
std::vector<uint8_t> to_bytes(const Bits &bits);

// Time a frame takes on air: start bit, data bits, one parity bit per whole
// byte, end of frame.
uint64_t frame_ns(const Bits &bits);
// Frame delay time after a frame, which depends on its last bit on air
// (the parity bit of a whole last byte).
uint64_t frame_delay_ns(const Bits &bits);

} // namespace sim
