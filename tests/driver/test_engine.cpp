// The command engine against the simulated chip and tags: its traffic, and
// the answers and bit counts that real tags give.
#include "driver_test.h"
#include "row_name.h"
#include "stderr_capture.h"

#include <functional>

namespace {

using Engine = SimTest;

// Seven bytes, for rows where the tag is only requested or fully selected. The rows that stop
// within the first cascade level use a four-byte UID.
const std::vector<uint8_t> ultralight_uid = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};

// Expected kind of each access of one Transceive run, polls of ComIrqReg
// folded into one entry.
struct Step {
    bool read;
    uint8_t address;
};

TEST_F(Engine, TransceiveRunsInOrder)
{
    put(sim::make_tag("t", {0x04, 0xA1, 0xB2, 0xC3}));
    // REQA is a short frame of seven bits, so TxLastBits is 7. Being nonzero, it also lets the
    // checks below show that the engine preserves it.
    WriteRawRC(BitFramingReg, 7);
    uint8_t frame[18] = {PICC_REQA};
    uint8_t bits = 0;
    PcdStatus status = PCD_ERROR;
    // frame is both what is sent and where the answer goes: the REQA byte is overwritten by the
    // two bytes of the ATQA, 16 bits.
    auto log = traffic([&] { status = PcdComMF522(PCD_TRANSCEIVE, frame, 1, frame, &bits); });
    EXPECT_EQ(status, PCD_OK);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(bytes_of(frame, 2), (std::vector<uint8_t>{0x44, 0x00}));

    // Fold the polls.
    std::vector<RegisterAccess> folded;
    // The number of polls depends on how long the answer takes, so consecutive reads of ComIrqReg
    // count as one, of which the first is kept. The read at index 1 stays apart from the polls at
    // index 10 because other accesses lie between them.
    for (size_t i = 0; i < log.size(); i++) {
        const bool poll = log[i].read && log[i].address == ComIrqReg;
        if (poll && !folded.empty() && folded.back().read && folded.back().address == ComIrqReg)
            continue;
        folded.push_back(log[i]);
    }
    // A read followed by a write of the same register changes some bits and keeps the others; the
    // value checks below confirm this for each such pair. The two FIFO reads at the end fetch the
    // ATQA.
    const std::vector<Step> steps = {
        {false, ComIEnReg},   {true, ComIrqReg},    {false, ComIrqReg},     {true, FIFOLevelReg},
        {false, FIFOLevelReg}, {false, CommandReg}, {false, FIFODataReg},   {false, CommandReg},
        {true, BitFramingReg}, {false, BitFramingReg}, {true, ComIrqReg},   {true, BitFramingReg},
        {false, BitFramingReg}, {true, ErrorReg},    {true, FIFOLevelReg},  {true, ControlReg},
        {true, FIFODataReg},   {true, FIFODataReg},
    };
    // ASSERT and not EXPECT, because the loop and the fixed indices below would run past the end
    // of a shorter log.
    ASSERT_EQ(folded.size(), steps.size());
    for (size_t i = 0; i < steps.size(); i++) {
        // Several registers occur more than once, so a failure message needs the index to tell
        // which access was wrong.
        SCOPED_TRACE(i);
        EXPECT_EQ(folded[i].read, steps[i].read);
        EXPECT_EQ(folded[i].address, steps[i].address);
    }
    EXPECT_EQ(folded[0].value, IRqInv | 0x77);
    EXPECT_EQ(folded[2].value, folded[1].value & ~Set1) << "pending requests written back with Set1 0";
    EXPECT_EQ(folded[4].value, folded[3].value | FlushBuffer);
    EXPECT_EQ(folded[5].value, PCD_IDLE);
    EXPECT_EQ(folded[6].value, PICC_REQA);
    EXPECT_EQ(folded[7].value, PCD_TRANSCEIVE);
    EXPECT_EQ(folded[9].value, StartSend | 7) << "TxLastBits kept";
    EXPECT_EQ(folded[12].value, 7) << "StartSend cleared, TxLastBits kept";
}

// Answers as tags give them: the engine's bit count and the bytes it reads.
struct AnswerCase {
    const char *name;
    std::function<std::vector<uint8_t>(SimTest &)> prepare;  // returns the frame to send
    uint8_t framing;
    PcdStatus status;
    uint8_t bits;
    int bytes_read;
    int ack = -1;  // 1: the 4 bits are an ACK, 0: a NAK
};

std::vector<uint8_t> with_crc(std::vector<uint8_t> frame)
{
    const auto crc = crc_a(frame);
    frame.insert(frame.end(), crc.begin(), crc.end());
    return frame;
}

sim::TagSpec nak_tag()
{
    auto tag = sim::make_tag("t", ultralight_uid);
    // Page 0 is the one that the nak_4 row reads.
    tag.nak_page = 0;
    return tag;
}

// framing is 7 for the short REQA frame and 0 for frames of whole bytes. The bit counts include
// check bytes: four UID bytes and the BCC make 40, a SAK with its CRC_A 24, and sixteen data bytes
// with theirs 144.
const AnswerCase answer_cases[] = {
    {"atqa_16",
     [](SimTest &t) {
         t.put(sim::make_tag("t", ultralight_uid));
         return std::vector<uint8_t>{PICC_REQA};
     },
     7, PCD_OK, 16, 2},
    {"no_tag_0", [](SimTest &) { return std::vector<uint8_t>{PICC_REQA}; }, 7, PCD_NO_TAG, 0, 1},
    {"anticollision_40",
     [](SimTest &t) {
         t.put(sim::make_tag("t", {0x04, 0xA1, 0xB2, 0xC3}));
         // A tag takes part in anticollision only after it has answered a request, so find_tag has
         // to come first.
         uint16_t type = 0;
         EXPECT_EQ(find_tag(&type), PCD_OK);
         return std::vector<uint8_t>{PICC_SEL_CL1, PICC_NVB_ANTICOLL};
     },
     0, PCD_OK, 40, 5},
    {"sak_24",
     [](SimTest &t) {
         t.put(sim::make_tag("t", {0x04, 0xA1, 0xB2, 0xC3}));
         uint16_t type = 0;
         uint8_t uid[4];
         EXPECT_EQ(find_tag(&type), PCD_OK);
         EXPECT_EQ(PcdAnticoll(PICC_SEL_CL1, uid), PCD_OK);
         // The last byte is the BCC: 0x04 ^ 0xA1 is 0xA5, with 0xB2 it becomes 0x17, and with 0xC3
         // 0xD4.
         return with_crc({PICC_SEL_CL1, PICC_NVB_SELECT, 0x04, 0xA1, 0xB2, 0xC3, 0x04 ^ 0xA1 ^ 0xB2 ^ 0xC3});
     },
     0, PCD_OK, 24, 3},
    {"block_144",
     [](SimTest &t) {
         t.select(sim::make_tag("t", ultralight_uid));
         return with_crc({PICC_READ, 0x00});
     },
     0, PCD_OK, 144, 18},
    {"nak_4",
     [](SimTest &t) {
         t.select(nak_tag());
         return with_crc({PICC_READ, 0x00});
     },
     0, PCD_OK, 4, 1, 0},
    {"ack_4",
     [](SimTest &t) {
         t.select(sim::make_tag("t", ultralight_uid));
         return with_crc({PICC_WRITE, 0x04});
     },
     0, PCD_OK, 4, 1, 1},
};

class EngineAnswer : public SimTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(EngineAnswer, CountsBitsFromFifoLevel)
{
    const AnswerCase &c = GetParam();
    std::vector<uint8_t> send = c.prepare(*this);
    // Set after prepare, whose exchanges write this register too, and before the recording, so
    // that the log holds only the engine's accesses.
    WriteRawRC(BitFramingReg, c.framing);
    uint8_t frame[18] = {};
    std::copy(send.begin(), send.end(), frame);
    // No row expects 0xEE, so the 0 in the row without a tag proves that the engine wrote the
    // count.
    uint8_t bits = 0xEE;
    PcdStatus status = PCD_ERROR;
    const auto log = traffic([&] {
        status = PcdComMF522(PCD_TRANSCEIVE, frame, static_cast<uint8_t>(send.size()), frame, &bits);
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(bits, c.bits);
    int fifo_reads = 0;
    for (const RegisterAccess &a : log)
        fifo_reads += a.read && a.address == FIFODataReg;
    EXPECT_EQ(fifo_reads, c.bytes_read);
    if (c.ack >= 0) {
        // Only the low four bits belong to the answer, so the upper half of the byte is masked
        // off.
        EXPECT_EQ((frame[0] & 0x0F) == PICC_ACK, c.ack == 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, EngineAnswer, ::testing::ValuesIn(answer_cases), row_name);

// Two tags answering at once: the chip flags the collision, the answer is
// still collected, and the line appears in debug mode only.
class EngineCollision : public SimTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EngineCollision, CollectsTheAnswer)
{
    // 0xC3 and 0x43 differ only in the top bit of the fourth byte. Bits are sent lowest first, so
    // the tags agree for 31 bits and collide at bit 32.
    put(sim::make_tag("a", {0x04, 0xA1, 0xB2, 0xC3}));
    put(sim::make_tag("b", {0x04, 0xA1, 0xB2, 0x43}));
    uint16_t type = 0;
    ASSERT_EQ(find_tag(&type), PCD_OK);
    // Switched on after find_tag, so that only the exchange under test runs in debug mode.
    // TearDown sets it back to 0.
    debug = GetParam();
    WriteRawRC(BitFramingReg, 0);
    uint8_t frame[18] = {PICC_SEL_CL1, PICC_NVB_ANTICOLL};
    uint8_t bits = 0;
    PcdStatus status = PCD_ERROR;
    const std::string err = capture_stderr([&] { status = PcdComMF522(PCD_TRANSCEIVE, frame, 2, frame, &bits); });
    EXPECT_EQ(status, PCD_COLLISION);
    EXPECT_EQ(err, debug ? "COllision \n" : "");
    EXPECT_EQ(bits, 40);
    // The fourth byte is left out of the comparison because the collision falls in it.
    EXPECT_EQ(bytes_of(frame, 3), (std::vector<uint8_t>{0x04, 0xA1, 0xB2})) << "bits before the collision";
    EXPECT_EQ(ReadRawRC(CollReg) & CollPos, 0) << "first difference at bit 32";
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineCollision, ::testing::Bool(), mode_name);

} // namespace
