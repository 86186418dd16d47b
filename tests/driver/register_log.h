// Register accesses as the chip sees them, and the commands they hand it.
#pragma once

#include <cstdint>
#include <vector>

struct RegisterAccess {
    bool read;
    uint8_t address;
    uint8_t value;  // read back, or written
};

// One command handed to the chip: the FIFO bytes written after Idle, the
// command code, TxLastBits as BitFramingReg held it when the frame went out
// (at StartSend for Transceive), and whether TxModeReg had the chip send
// the CRC_A of the bytes behind them.
struct SentFrame {
    uint8_t command;
    std::vector<uint8_t> bytes;
    uint8_t tx_last_bits;
    bool chip_crc = false;
};
std::vector<SentFrame> sent_frames(const std::vector<RegisterAccess> &log);
// Only the commands that send on the air, Transceive and Transmit.
std::vector<SentFrame> transmitted(const std::vector<RegisterAccess> &log);
