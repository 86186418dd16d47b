// Chip reset, antenna drivers and the CRC coprocessor.
#include "driver_test.h"
#include "row_name.h"

namespace {

using ResetCrc = SimTest;

TEST_F(ResetCrc, ResetWritesTheConfigurationInOrder)
{
    sim.clear_frames();
    sim.record_frames(true);
    PcdReset();
    sim.record_frames(false);

    // Reads are filtered out here, so the indices below count writes; the timing checks further
    // down index all frames.
    const auto writes = writes_of(accesses(sim.frames()));
    ASSERT_EQ(writes.size(), 13u);
    EXPECT_EQ(writes[0], std::make_pair(CommandReg, PCD_RESETPHASE));
    EXPECT_EQ(writes[1].first, TxControlReg);
    EXPECT_EQ(writes[1].second & (Tx1RFEn | Tx2RFEn), 0) << "antenna off";
    EXPECT_EQ(writes[2].first, TxControlReg);
    EXPECT_EQ(writes[2].second & (Tx1RFEn | Tx2RFEn), Tx1RFEn | Tx2RFEn) << "antenna on";
    EXPECT_EQ(std::vector(writes.begin() + 3, writes.end()), reset_configuration);

    // 10 ms after the soft reset, 10 ms between antenna off and on, and the
    // guard time of unmodulated field after it.
    const auto &f = sim.frames();
    // Frame 0 is the soft reset, 1 and 2 read and write TxControlReg for antenna off, 3 and 4 do
    // so for antenna on, and 5 is the first configuration write. Each sleep therefore shows as the
    // gap before frames 1, 3 and 5.
    ASSERT_EQ(f.size(), 15u);  // the 13 writes and the reads of two read-modify-writes
    EXPECT_GE(f[1].time_ns - f[0].time_ns, 10'000'000u);
    EXPECT_GE(f[3].time_ns - f[2].time_ns, 10'000'000u);
    EXPECT_GE(f[5].time_ns - f[4].time_ns, FIELD_GUARD_NS);
}

// A tag that lies on the reader while the field goes off and on needs its
// power-up time again; the driver waits for it wherever it switches the
// field on, so that the first request finds the tag.
struct FieldOnCase {
    const char *name;
    void (*switch_on)();
};

class FieldOn : public SimTest, public ::testing::WithParamInterface<FieldOnCase> {};

TEST_P(FieldOn, FirstRequestFindsATagAlreadyThere)
{
    put(sim::make_tag("t", {0x04, 0xA1, 0xB2, 0xC3}));
    GetParam().switch_on();
    uint16_t type = 0;
    // Asked once, with no retry: a request sent before the tag has powered up would go unanswered
    // and fail the test.
    EXPECT_EQ(find_tag(&type), PCD_OK);
    EXPECT_EQ(type, 0x4400);
}

INSTANTIATE_TEST_SUITE_P(Paths, FieldOn,
                         ::testing::Values(FieldOnCase{"init", InitRc522},
                                           FieldOnCase{"antenna_off_then_on",
                                                       [] {
                                                           PcdAntennaOff();
                                                           PcdAntennaOn();
                                                       }}),
                         row_name);

TEST_F(ResetCrc, InitAfterResetOnlyReadsTheAntenna)
{
    const auto log = traffic([] { InitRc522(); });
    ASSERT_FALSE(log.empty());
    // The reset has already switched both drivers on, so the antenna step at the end reads the
    // register, finds them on and writes nothing.
    EXPECT_TRUE(log.back().read);
    EXPECT_EQ(log.back().address, TxControlReg);
    int tx_reads = 0;
    int tx_writes = 0;
    for (const RegisterAccess &a : log)
        if (a.address == TxControlReg)
            (a.read ? tx_reads : tx_writes)++;
    EXPECT_EQ(tx_reads, 3);   // two for the reset's read-modify-writes, one extra
    EXPECT_EQ(tx_writes, 2);  // only the reset's
}

struct AntennaCase {
    const char *name;
    uint8_t before;
    uint8_t after;
    size_t writes;
};

class Antenna : public SimTest, public ::testing::WithParamInterface<AntennaCase> {};

// One driver already on is enough to leave the register alone: 0x81 stays 0x81 and the second
// driver is not added.
TEST_P(Antenna, OnOnlyWhenBothDriversAreOff)
{
    const AntennaCase &c = GetParam();
    WriteRawRC(TxControlReg, c.before);
    const auto log = traffic([] { PcdAntennaOn(); });
    size_t writes = 0;
    for (const RegisterAccess &a : log)
        writes += !a.read;
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(ReadRawRC(TxControlReg), c.after);
}

INSTANTIATE_TEST_SUITE_P(Drivers, Antenna,
                         ::testing::Values(AntennaCase{"both_off", 0x80, 0x83, 1},
                                           AntennaCase{"tx1_on", 0x81, 0x81, 0},
                                           AntennaCase{"tx2_on", 0x82, 0x82, 0},
                                           AntennaCase{"both_on", 0x83, 0x83, 0}),
                         row_name);

// Off, the field powers no tag any more, whichever of the drivers were on:
// a tag that lies there, powered up long enough to answer (FieldOn), is
// silent.
struct DriversOnCase {
    const char *name;
    uint8_t tx_control;
};

class AntennaOff : public SimTest, public ::testing::WithParamInterface<DriversOnCase> {};

TEST_P(AntennaOff, LeavesTheTagsWithoutPower)
{
    put(sim::make_tag("t", {0x04, 0xA1, 0xB2, 0xC3}));
    WriteRawRC(TxControlReg, GetParam().tx_control);
    PcdAntennaOff();
    uint16_t type = 0;
    sim.sleep_us(sim::TagSpec{}.powerup_us);
    EXPECT_EQ(find_tag(&type), PCD_NO_TAG);
}

INSTANTIATE_TEST_SUITE_P(Drivers, AntennaOff,
                         ::testing::Values(DriversOnCase{"both_on", 0x83}, DriversOnCase{"tx1_on", 0x81},
                                           DriversOnCase{"tx2_on", 0x82}),
                         row_name);

// The CRC tests below take their expected values from this helper, so it is first checked against
// fixed results, low byte first.
TEST(CrcA, TheTestsOwnGivesKnownChecksums)
{
    EXPECT_EQ(crc_a({PICC_HLTA, 0x00}), (std::vector<uint8_t>{0x57, 0xCD}));
    EXPECT_EQ(crc_a({PICC_READ, 0x00}), (std::vector<uint8_t>{0x02, 0xA8}));
}

std::vector<uint8_t> block_of_16()
{
    std::vector<uint8_t> block(16);
    // The cast keeps the low eight bits: the last byte is 0x11 * 15 + 7 = 262, stored as 0x06. All
    // sixteen values differ, so a byte loaded twice or out of order changes the data.
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<uint8_t>(0x11 * i + 7);
    return block;
}

struct CrcFrameCase {
    const char *name;
    std::vector<uint8_t> data;
};

class CrcBackToBack : public SimTest, public ::testing::WithParamInterface<CrcFrameCase> {};

// Each calculation waits for its own result: run after another one, it must
// give the CRC_A of its own data.
TEST_P(CrcBackToBack, EachCalculationGivesTheCrcOfItsOwnData)
{
    uint8_t before[] = {0x12, 0x34};
    uint8_t before_crc[2];
    // Leaves a finished result in the chip, which the second calculation would pick up if it did
    // not wait for its own.
    CalulateCRC(before, sizeof before, before_crc);
    std::vector<uint8_t> data = GetParam().data;
    const size_t n = data.size();
    ASSERT_NE(crc_a(data), crc_a({before[0], before[1]})) << "a row that the calculation before would pass";
    // Makes room for the two CRC bytes behind the data. It must come before the pointers are
    // taken, because resizing can move the storage.
    data.resize(n + 2);
    const auto log = traffic([&] { CalulateCRC(data.data(), static_cast<uint8_t>(n), data.data() + n); });
    EXPECT_EQ(std::vector(data.begin() + n, data.end()), crc_a(std::vector(data.begin(), data.begin() + n)));

    // The request is cleared first, so only this calculation ends the wait.
    std::vector<RegisterAccess> expected = {
        {false, DivIrqReg, CRCIRq}, {false, CommandReg, PCD_IDLE}, {true, FIFOLevelReg, 0},
        {false, FIFOLevelReg, 0}};
    for (size_t i = 0; i < n; i++)
        expected.push_back({false, FIFODataReg, data[i]});
    expected.push_back({false, CommandReg, PCD_CALCCRC});
    // A single poll is expected. The values given for reads in this list are placeholders that the
    // loop below does not compare.
    expected.push_back({true, DivIrqReg, 0});
    expected.push_back({true, CRCResultRegL, data[n]});
    expected.push_back({true, CRCResultRegH, data[n + 1]});
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < log.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].read, expected[i].read);
        EXPECT_EQ(log[i].address, expected[i].address);
        // Read values come from the chip, and the flush writes back what was read from
        // FIFOLevelReg with a bit added, so neither is compared here; the flush bit is checked on
        // its own below.
        if (!log[i].read && log[i].address != FIFOLevelReg) {
            EXPECT_EQ(log[i].value, expected[i].value);
        }
    }
    EXPECT_EQ(log[3].value & FlushBuffer, FlushBuffer);
    // Four opening accesses, n data bytes and the start command come before the poll, so it sits
    // at index n + 5; for the two bytes of HLTA that is 7.
    EXPECT_TRUE(log[n + 5].value & CRCIRq);
}

// The lengths run from 2 to 16 bytes. The SELECT row ends with the XOR of its four UID bytes,
// 0xD4, as such a frame does on the air.
INSTANTIATE_TEST_SUITE_P(
    Frames, CrcBackToBack,
    ::testing::Values(CrcFrameCase{"hlta", {PICC_HLTA, 0x00}}, CrcFrameCase{"read_page_0", {PICC_READ, 0x00}},
                      CrcFrameCase{"select_cl1", {PICC_SEL_CL1, PICC_NVB_SELECT, 0x04, 0xA1, 0xB2, 0xC3,
                                                  0x04 ^ 0xA1 ^ 0xB2 ^ 0xC3}},
                      CrcFrameCase{"block_of_16_bytes", block_of_16()}),
    row_name);

} // namespace
