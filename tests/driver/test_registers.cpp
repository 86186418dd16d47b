// Register access: one two-byte SPI frame per access, the address byte built
// from the low six bits of the address.
#include "driver_test.h"
#include "row_name.h"

namespace {

using Registers = SimTest;

// One register access and the two bytes it must put on MOSI. A read leaves value unused and sends
// 0x00 as its second byte; a write sends the value there.
struct FrameCase {
    const char *name;
    bool read;
    uint8_t address;
    uint8_t value;
    uint8_t mosi0;
    uint8_t mosi1;
};

class RegisterFrames : public SimTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(RegisterFrames, OneFramePerAccess)
{
    const FrameCase &c = GetParam();
    sim.clear_frames();
    sim.record_frames(true);
    uint8_t got = 0;
    if (c.read)
        got = ReadRawRC(c.address);
    else
        WriteRawRC(c.address, c.value);
    sim.record_frames(false);

    ASSERT_EQ(sim.frames().size(), 1u);
    const sim::SpiFrame &f = sim.frames()[0];
    EXPECT_EQ(f.mosi, (std::vector<uint8_t>{c.mosi0, c.mosi1}));
    if (c.read) {
        EXPECT_EQ(got, f.miso[1]) << "the value is the second byte received";
    }
}

// The address byte is the low six bits shifted left by one, with 0x80 added for a read.
// TReloadRegL, 0x2D, gives 0x5A and so 0xDA; 0x41 loses its bit 0x40 and lands on register 0x01,
// which gives 0x02 for a write and 0x82 for a read.
const FrameCase frame_cases[] = {
    {"read_ComIrqReg", true, ComIrqReg, 0, 0x88, 0x00},
    {"read_TReloadRegL", true, TReloadRegL, 0, 0xDA, 0x00},
    {"write_CommandReg_SoftReset", false, CommandReg, PCD_RESETPHASE, 0x02, 0x0F},
    {"write_above_0x3F", false, 0x41, PCD_IDLE, 0x02, 0x00},
    {"read_above_0x3F", true, 0x41, 0, 0x82, 0x00},
};

INSTANTIATE_TEST_SUITE_P(Frames, RegisterFrames, ::testing::ValuesIn(frame_cases), row_name);

TEST_F(Registers, ReadReturnsWhatWasWritten)
{
    // The reset wrote the timer's reload value.
    EXPECT_EQ(ReadRawRC(TReloadRegL), 0x1E);
    // A value other than the 0x1E already there, so that a write that never arrived would show.
    WriteRawRC(TReloadRegL, 0xA5);
    EXPECT_EQ(ReadRawRC(TReloadRegL), 0xA5);
}

struct MaskCase {
    const char *name;
    bool set;
    uint8_t before;
    uint8_t written;
};

class BitMasks : public SimTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(BitMasks, ReadModifyWrite)
{
    const MaskCase &c = GetParam();
    WriteRawRC(TxControlReg, c.before);
    const auto log = traffic([&] {
        if (c.set)
            SetBitMask(TxControlReg, Tx1RFEn | Tx2RFEn);
        else
            ClearBitMask(TxControlReg, Tx1RFEn | Tx2RFEn);
    });
    // Exactly one read and then one write, even when the mask changes nothing: clearing 0x03 in
    // 0x80 still writes 0x80. Bits outside the mask keep the value read.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].read);
    EXPECT_EQ(log[0].address, TxControlReg);
    EXPECT_EQ(log[0].value, c.before);
    EXPECT_FALSE(log[1].read);
    EXPECT_EQ(log[1].address, TxControlReg);
    EXPECT_EQ(log[1].value, c.written);
    EXPECT_EQ(ReadRawRC(TxControlReg), c.written);
}

const MaskCase mask_cases[] = {
    {"set_on_0x80", true, 0x80, 0x83},
    {"set_on_0x81", true, 0x81, 0x83},
    {"clear_on_0x83", false, 0x83, 0x80},
    {"clear_on_0x80", false, 0x80, 0x80},
};

INSTANTIATE_TEST_SUITE_P(Masks, BitMasks, ::testing::ValuesIn(mask_cases), row_name);

} // namespace
