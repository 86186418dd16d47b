/*
 * Converts frames between bytes and the bits on air, adds and checks their CRC, and works out how
 * long a frame and the pause after it last. The functions keep no state, and both times go through
 * cycles_to_ns, so they round alike.
 */
#include "air.h"

namespace sim {

uint64_t cycles_to_ns(uint64_t cycles)
{
    // Half the divisor is added to round to nearest: 128 cycles are about 9439.5 ns and give 9440.
    return (cycles * 1000000000ull + carrier_hz / 2) / carrier_hz;
}

uint16_t crc16(uint16_t preset, const uint8_t *data, size_t len)
{
    uint16_t crc = preset;
    for (size_t i = 0; i < len; i++) {
        uint8_t ch = data[i] ^ static_cast<uint8_t>(crc & 0xff);
        ch ^= static_cast<uint8_t>(ch << 4);
        crc = static_cast<uint16_t>((crc >> 8) ^ (ch << 8) ^ (ch << 3) ^ (ch >> 4));
    }
    return crc;
}

std::vector<uint8_t> with_crc(std::vector<uint8_t> bytes, uint16_t preset)
{
    uint16_t crc = crc16(preset, bytes.data(), bytes.size());
    bytes.push_back(static_cast<uint8_t>(crc & 0xff));
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
    return bytes;
}

bool crc_ok(const std::vector<uint8_t> &bytes)
{
    // The two CRC bytes need at least one byte before them.
    if (bytes.size() < 3)
        return false;
    size_t n = bytes.size() - 2;
    uint16_t crc = crc16(crc_a_preset, bytes.data(), n);
    return bytes[n] == (crc & 0xff) && bytes[n + 1] == (crc >> 8);
}

Bits to_bits(const std::vector<uint8_t> &bytes, size_t nbits)
{
    Bits bits;
    for (size_t i = 0; i < nbits && i / 8 < bytes.size(); i++)
        bits.push_back((bytes[i / 8] >> (i % 8)) & 1);
    return bits;
}

Bits to_bits(const std::vector<uint8_t> &bytes)
{
    return to_bits(bytes, bytes.size() * 8);
}

std::vector<uint8_t> to_bytes(const Bits &bits)
{
    std::vector<uint8_t> bytes((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i])
            bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return bytes;
}

uint64_t frame_ns(const Bits &bits)
{
    // The 2 are the start bit and the end of frame: 16 bits take 2 + 16 + 2 = 20 bit times, a
    // 7-bit frame 9, with no parity.
    uint64_t on_air = 2 + bits.size() + bits.size() / 8;
    return cycles_to_ns(on_air * bit_cycles);
}

uint64_t frame_delay_ns(const Bits &bits)
{
    bool last_one;
    if (bits.empty()) {
        last_one = false;
    } else if (bits.size() % 8 == 0) {
        // odd parity: the parity bit is 1 when the byte holds an even number of ones
        unsigned ones = 0;
        // A last byte of 0x26 has three ones, so its parity bit is 0 and the shorter delay
        // applies.
        for (size_t i = bits.size() - 8; i < bits.size(); i++)
            ones += bits[i];
        last_one = ones % 2 == 0;
    } else {
        last_one = bits.back() != 0;
    }
    return cycles_to_ns(last_one ? fdt_last_one : fdt_last_zero);
}

} // namespace sim
