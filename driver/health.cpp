#include "health.h"

#include "mfrc522.h"
#include "rc522.h"

namespace {

// What a bus with nothing on it reads.
constexpr uint8_t BUS_ALL_ONES = 0xFF;
constexpr uint8_t BUS_ALL_ZEROS = 0x00;
// The chip's FIFO, which the bus check fills and reads back whole.
constexpr uint8_t FIFO_BYTES = 64;

// Byte i of the bus check: a counter and its complement in turn, so that
// every bit position carries both values many times and each byte differs
// from the one before in its top bits.
uint8_t check_byte(uint8_t i)
{
    const uint8_t count = static_cast<uint8_t>(i / 2);
    return (i & 1) != 0 ? static_cast<uint8_t>(~count) : count;
}

} // namespace

uint8_t read_version()
{
    return ReadRawRC(VersionReg);
}

bool no_reader(uint8_t version)
{
    return version == BUS_ALL_ONES || version == BUS_ALL_ZEROS;
}

bool antenna_on()
{
    return (ReadRawRC(TxControlReg) & (Tx1RFEn | Tx2RFEn)) != 0;
}

bool bus_carries_data()
{
    WriteRawRC(FIFOLevelReg, FlushBuffer);
    for (uint8_t i = 0; i < FIFO_BYTES; i++)
        WriteRawRC(FIFODataReg, check_byte(i));
    bool same = (ReadRawRC(FIFOLevelReg) & FIFOLevel) == FIFO_BYTES;
    for (uint8_t i = 0; i < FIFO_BYTES; i++)
        same = ReadRawRC(FIFODataReg) == check_byte(i) && same;
    WriteRawRC(FIFOLevelReg, FlushBuffer);
    return same;
}
