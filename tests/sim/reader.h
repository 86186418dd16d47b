// Register access to the simulated chip through SPI frames, as a tiny reader
// of the tests' own: the model is checked against the data sheet, not against
// the driver.
#pragma once

#include "sim_board.h"
#include "sim_setup.h"

#include <gtest/gtest.h>
#include <vector>

namespace reader {

enum : uint8_t {
    CommandReg = 0x01, ComIEnReg = 0x02, ComIrqReg = 0x04, DivIrqReg = 0x05, ErrorReg = 0x06,
    Status1Reg = 0x07, Status2Reg = 0x08, FIFODataReg = 0x09, FIFOLevelReg = 0x0A, WaterLevelReg = 0x0B,
    ControlReg = 0x0C, BitFramingReg = 0x0D, CollReg = 0x0E, ModeReg = 0x11, TxModeReg = 0x12,
    RxModeReg = 0x13, TxControlReg = 0x14, TxASKReg = 0x15, RxThresholdReg = 0x18, CRCResultRegH = 0x21, CRCResultRegL = 0x22,
    RFCfgReg = 0x26, GsNReg = 0x27, CWGsPReg = 0x28, TModeReg = 0x2A, TPrescalerReg = 0x2B,
    TReloadRegH = 0x2C, TReloadRegL = 0x2D, VersionReg = 0x37,
};
enum : uint8_t {
    Idle = 0x00, Mem = 0x01, GenerateRandomID = 0x02, CalcCRC = 0x03, Transmit = 0x04, NoCmdChange = 0x07,
    Receive = 0x08, Transceive = 0x0C, MFAuthent = 0x0E, SoftReset = 0x0F,
};
enum : uint8_t { TxIRq = 0x40, RxIRq = 0x20, IdleIRq = 0x10, ErrIRq = 0x02, TimerIRq = 0x01 };
enum : uint8_t { CRCIRq = 0x04, CRCErr = 0x04, CollErr = 0x08, BufferOvfl = 0x10, MFCrypto1On = 0x08 };
enum : uint8_t { RcvOff = 0x20, TxCRCEn = 0x80, RxCRCEn = 0x80, TRunning = 0x08 };

inline uint8_t rd(sim::SimBoard &b, uint8_t address)
{
    uint8_t f[2] = {static_cast<uint8_t>(0x80 | (address << 1 & 0x7E)), 0};
    b.spi_transfer(f, 2);
    return f[1];
}

inline void wr(sim::SimBoard &b, uint8_t address, uint8_t value)
{
    uint8_t f[2] = {static_cast<uint8_t>(address << 1 & 0x7E), value};
    b.spi_transfer(f, 2);
}

// The chip as the reset of the daemon's driver leaves it: timer of about
// 15.5 ms started by every transmission, CRC_A preset, field on.
inline void init_chip(sim::SimBoard &b)
{
    wr(b, CommandReg, SoftReset);
    b.sleep_us(10000);
    wr(b, TModeReg, 0x8D);
    wr(b, TPrescalerReg, 0x3E);
    wr(b, TReloadRegL, 30);
    wr(b, TReloadRegH, 0);
    wr(b, TxASKReg, 0x40);
    wr(b, ModeReg, 0x3D);
    wr(b, TxControlReg, 0x83);
}

struct Answer {
    uint8_t irq = 0;
    uint8_t error = 0;
    uint8_t coll = 0;
    unsigned last_bits = 0;
    std::vector<uint8_t> bytes;
};

// Loads the FIFO, starts the command and polls until the chip is done.
inline Answer run(sim::SimBoard &b, uint8_t command, const std::vector<uint8_t> &send, uint8_t framing = 0,
                  uint8_t wait = RxIRq | IdleIRq | TimerIRq)
{
    wr(b, CommandReg, Idle);
    wr(b, ComIrqReg, 0x7F);
    wr(b, FIFOLevelReg, 0x80);
    for (uint8_t v : send)
        wr(b, FIFODataReg, v);
    wr(b, BitFramingReg, framing);
    wr(b, CommandReg, command);
    if (command == Transceive)
        wr(b, BitFramingReg, framing | 0x80);
    Answer a;
    for (int i = 0; i < 500 && !(a.irq & wait); i++) {
        b.sleep_us(100);
        a.irq = rd(b, ComIrqReg);
    }
    wr(b, BitFramingReg, framing);
    a.error = rd(b, ErrorReg);
    a.coll = rd(b, CollReg);
    a.last_bits = rd(b, ControlReg) & 0x07;
    for (unsigned n = rd(b, FIFOLevelReg); n > 0; n--)
        a.bytes.push_back(rd(b, FIFODataReg));
    return a;
}

inline Answer transceive(sim::SimBoard &b, const std::vector<uint8_t> &send, uint8_t framing = 0)
{
    return run(b, Transceive, send, framing);
}

inline std::vector<uint8_t> calc_crc(sim::SimBoard &b, const std::vector<uint8_t> &data)
{
    wr(b, DivIrqReg, CRCIRq);
    wr(b, CommandReg, Idle);
    wr(b, FIFOLevelReg, 0x80);
    for (uint8_t v : data)
        wr(b, FIFODataReg, v);
    wr(b, CommandReg, CalcCRC);
    for (int i = 0; i < 255 && !(rd(b, DivIrqReg) & CRCIRq); i++)
        ;
    return {rd(b, CRCResultRegL), rd(b, CRCResultRegH)};
}

// Data with its CRC_A appended, as the chip computes it.
inline std::vector<uint8_t> framed(sim::SimBoard &b, std::vector<uint8_t> data)
{
    std::vector<uint8_t> crc = calc_crc(b, data);
    data.insert(data.end(), crc.begin(), crc.end());
    return data;
}

} // namespace reader
