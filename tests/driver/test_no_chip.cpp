// No chip on the bus: every read gives all ones, so every run of the engine
// ends at once with every error bit set.  The driver must fail cleanly and
// stay inside its buffers, anticollision above all, whose CollPos then reads 31.
#include "driver_test.h"

namespace {

class NoChip : public ::testing::Test {
protected:
    sim::SimBoard absent{[] {
        sim::Scenario s;
        s.no_chip = true;
        return s;
    }()};

    void SetUp() override
    {
        set_board(absent);
        setup_bus(absent);
        InitRc522();
    }
};

TEST_F(NoChip, CardCommandsFail)
{
    uint16_t type = 0xBEEF;
    EXPECT_EQ(find_tag(&type), PCD_COLLISION);
    EXPECT_EQ(type, 0xBEEF);

    uint8_t uid[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const auto sent = transmitted(traffic(absent, [&] { EXPECT_EQ(PcdAnticoll(PICC_SEL_CL1, uid), PCD_COLLISION); }));
    EXPECT_EQ(bytes_of(uid, 4), std::vector<uint8_t>(4, 0xEE));
    EXPECT_LE(sent.size(), 32u);

    uint8_t serial[10];
    uint8_t length = 0xEE;
    EXPECT_EQ(select_tag_sn(serial, &length), PCD_ERROR);
    EXPECT_EQ(length, 0xEE);

    char text[40];
    EXPECT_EQ(read_tag_str(0, text), PCD_ERROR);
    EXPECT_STREQ(text, "Unknown error");

    const uint8_t data[16] = {};
    const uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(PcdWrite(4, data), PCD_ERROR);
    EXPECT_EQ(PcdAuthState(PICC_AUTHENT1A, 4, key, uid), PCD_ERROR);

    // WUPA "collides", and the SELECT that follows fails: nobody is there.
    const uint8_t known[10] = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    for (const uint8_t known_length : {uint8_t{4}, uint8_t{7}, uint8_t{10}})
        EXPECT_EQ(check_tag_present(known, known_length), PCD_ERROR) << int(known_length);
}

// The reset cannot tell that nothing answers: it goes through every step,
// and its read-modify-writes of TxControlReg write back the all-ones read.
TEST_F(NoChip, ResetGoesThroughEveryStepBlind)
{
    const uint64_t start = absent.now_ns();
    const auto writes = writes_of(traffic(absent, [] { PcdReset(); }));
    std::vector<RegisterWrite> expected = {
        {CommandReg, PCD_RESETPHASE},
        {TxControlReg, static_cast<uint8_t>(0xFF & ~(Tx1RFEn | Tx2RFEn))},
        {TxControlReg, 0xFF},
    };
    expected.insert(expected.end(), reset_configuration.begin(), reset_configuration.end());
    EXPECT_EQ(writes, expected);
    EXPECT_GE(absent.now_ns() - start, 2 * 10'000'000u + FIELD_GUARD_NS) << "every sleep slept";
}

} // namespace
