// Finding a tag, resolving its UID through the cascade levels, selecting and
// halting it, with one tag in the field (or none, or two that differ in ATQA).
#include "driver_test.h"
#include "row_name.h"
#include "uid_row.h"

namespace {

// Sentinels put into the output arguments before a call: if they are still there afterwards, the
// driver did not write the argument. No row uses 0xBEEF as an ATQA.
constexpr uint16_t UntouchedType = 0xBEEF;
constexpr uint8_t UntouchedLength = 0xEE;

using Select = SimTest;

struct FindCase {
    const char *name;
    std::vector<uint16_t> atqas;  // one tag in the field for each
    PcdStatus status;
    uint16_t tag_type;
};

class FindTag : public SimTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindTag, ReportsTheTagType)
{
    const FindCase &c = GetParam();
    for (size_t i = 0; i < c.atqas.size(); i++) {
        // The last UID byte is the index, so two tags in the field are distinct even when their
        // ATQAs are the same.
        auto tag = sim::make_tag("t" + std::to_string(i), {0x04, 0x10, 0x20, static_cast<uint8_t>(i)});
        tag.atqa = c.atqas[i];
        put(tag);
    }
    uint16_t type = UntouchedType;
    PcdStatus status = PCD_ERROR;
    const auto log = traffic([&] { status = find_tag(&type); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(type, c.tag_type);

    // REQA goes out alone as a 7-bit frame, and the framing stays.
    const auto sent = transmitted(log);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, std::vector<uint8_t>{PICC_REQA});
    EXPECT_EQ(sent[0].tx_last_bits, 7);
    // find_tag leaves the 7-bit framing behind, so whatever sends whole bytes next has to clear
    // TxLastBits first; SelectUid checks that select_tag_sn does.
    EXPECT_EQ(ReadRawRC(BitFramingReg), 0x07);
}

// Equal ATQAs from two tags overlap bit for bit and read as one answer, so PCD_OK does not mean a
// single tag. 0x4400 and 0x0400 differ in bit 0x4000, which is enough for PCD_COLLISION, and the
// type is then not written.
INSTANTIATE_TEST_SUITE_P(Atqa, FindTag,
                         ::testing::Values(FindCase{"none", {}, PCD_NO_TAG, UntouchedType},
                                           FindCase{"ultralight", {0x4400}, PCD_OK, 0x4400},
                                           FindCase{"classic", {0x0400}, PCD_OK, 0x0400},
                                           FindCase{"low_byte", {0x0044}, PCD_OK, 0x0044},
                                           FindCase{"same_atqa", {0x4400, 0x4400}, PCD_OK, 0x4400},
                                           FindCase{"different_atqa", {0x4400, 0x0400}, PCD_COLLISION,
                                                    UntouchedType}),
                         row_name);

class SelectUid : public SimTest, public ::testing::WithParamInterface<UidRow> {};

TEST_P(SelectUid, ResolvesEveryCascadeLevel)
{
    const std::vector<uint8_t> &uid = GetParam().uid;
    put(sim::make_tag("t", uid));
    uint16_t type = 0;
    ASSERT_EQ(find_tag(&type), PCD_OK);
    uint8_t serial[10] = {};
    uint8_t length = 0;
    PcdStatus status = PCD_ERROR;
    const auto log = traffic([&] { status = select_tag_sn(serial, &length); });
    ASSERT_EQ(status, PCD_OK);
    EXPECT_EQ(bytes_of(serial, length), uid);

    // Per level one anticollision frame and one SELECT, all in whole bytes.
    const auto selects = select_frames(uid);
    const auto sent = transmitted(log);
    // A level is finished before the next begins, so frame 2 * l is the anticollision of level l
    // and frame 2 * l + 1 its SELECT. A 10-byte UID has three levels and so gives six frames.
    ASSERT_EQ(sent.size(), 2 * selects.size());
    for (size_t l = 0; l < selects.size(); l++) {
        SCOPED_TRACE(l);
        const SentFrame &anticoll = sent[2 * l];
        const SentFrame &select = sent[2 * l + 1];
        EXPECT_EQ(anticoll.bytes, (std::vector<uint8_t>{SEL_CODES[l], PICC_NVB_ANTICOLL}));
        EXPECT_EQ(anticoll.tx_last_bits, 0);
        EXPECT_EQ(select.bytes, selects[l]);
        EXPECT_EQ(select.tx_last_bits, 0);
    }
    EXPECT_EQ(ReadRawRC(BitFramingReg) & TxLastBits, 0);
    EXPECT_EQ(ReadRawRC(Status2Reg) & MFCrypto1On, 0);
}

// The same selection with the SAK of the last cascade level handed back: on
// the bus, access for access, what select_tag_sn does.
TEST_P(SelectUid, HandsBackTheSakOfTheLastLevelOnTheSameBus)
{
    auto tag = sim::make_tag("t", GetParam().uid);
    // Bit 0x04 of a SAK announces a further cascade level; 0x28 has it clear, as the last level
    // needs, and differs from the 0 that sak starts with.
    tag.sak = 0x28;
    put(tag);
    uint16_t type = 0;
    uint8_t serial[10] = {};
    uint8_t length = 0;
    ASSERT_EQ(find_tag(&type), PCD_OK);
    const auto plain = traffic([&] { ASSERT_EQ(select_tag_sn(serial, &length), PCD_OK); });
    // Halting the tag, taking it away and bringing it back gives the second run the same start as
    // the first: a tag that answers REQA and is not yet selected.
    PcdHalt();
    sim.leave("t");
    enter("t");
    ASSERT_EQ(find_tag(&type), PCD_OK);
    uint8_t sak = 0;
    length = 0;
    const auto with_sak = traffic([&] { ASSERT_EQ(select_tag_sn_sak(serial, &length, &sak), PCD_OK); });
    EXPECT_EQ(sak, 0x28);
    EXPECT_EQ(bytes_of(serial, length), GetParam().uid);
    ASSERT_EQ(with_sak.size(), plain.size());
    for (size_t i = 0; i < plain.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(with_sak[i].read, plain[i].read);
        EXPECT_EQ(with_sak[i].address, plain[i].address);
        EXPECT_EQ(with_sak[i].value, plain[i].value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Uids, SelectUid,
    ::testing::Values(UidRow{"uid_4_bytes", {0x04, 0xA1, 0xB2, 0xC3}},
                      UidRow{"uid_7_bytes", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
                      UidRow{"uid_10_bytes", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}},
                      // A last level that begins with the cascade tag's value is UID bytes.
                      UidRow{"uid_10_last_level_starts_like_a_cascade_tag",
                             {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x88, 0x77, 0x66, 0x99}}),
    row_name);

// Split over the levels as 04 11 22, then 33 44 55, then 66 77 88 99: the first two levels carry
// three UID bytes because the cascade tag takes the first of their four.
const std::vector<uint8_t> uid10 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};

// A fault at one cascade level: select_tag_sn fails there, after writing the
// serial bytes of the levels before, and never writes the length.
struct FaultCase {
    const char *name;
    // Points to the TagSpec member that holds the level of the fault, so one test body covers both
    // the wrong check byte and the unanswered SELECT.
    int sim::TagSpec::*fault;
    int level;
};

class SelectFault : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SelectFault, FailsAtThatLevel)
{
    const FaultCase &c = GetParam();
    auto tag = sim::make_tag("t", uid10);
    tag.*c.fault = c.level;
    put(tag);
    uint16_t type = 0;
    ASSERT_EQ(find_tag(&type), PCD_OK);
    uint8_t serial[10];
    std::fill(std::begin(serial), std::end(serial), 0xEE);
    uint8_t length = UntouchedLength;
    EXPECT_EQ(select_tag_sn(serial, &length), PCD_ERROR);
    EXPECT_EQ(length, UntouchedLength);
    // Each level finished before the fault has left three bytes: a fault at level 3 gives 3 * 2 =
    // 6, so serial[0] to serial[5] are UID bytes and serial[6] is still 0xEE. A fault at level 1
    // gives 0, and two empty ranges are compared.
    const size_t written = 3 * (c.level - 1);
    EXPECT_EQ(bytes_of(serial, written), std::vector(uid10.begin(), uid10.begin() + written));
    EXPECT_EQ(serial[written], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Faults, SelectFault,
                         ::testing::Values(FaultCase{"bcc_1", &sim::TagSpec::bad_bcc_level, 1},
                                           FaultCase{"bcc_2", &sim::TagSpec::bad_bcc_level, 2},
                                           FaultCase{"bcc_3", &sim::TagSpec::bad_bcc_level, 3},
                                           FaultCase{"mute_1", &sim::TagSpec::mute_select_level, 1},
                                           FaultCase{"mute_2", &sim::TagSpec::mute_select_level, 2},
                                           FaultCase{"mute_3", &sim::TagSpec::mute_select_level, 3}),
                         row_name);

// PcdAnticoll hands over the four bytes even when their check byte is wrong, so a caller must go
// by the status and not by the buffer. select_tag_sn does: in the bcc_1 row of SelectFault,
// serial[0] stays 0xEE.
TEST_F(Select, BadBccStillWritesUidCln)
{
    auto tag = sim::make_tag("t", {0x04, 0xA1, 0xB2, 0xC3});
    tag.bad_bcc_level = 1;
    put(tag);
    uint16_t type = 0;
    ASSERT_EQ(find_tag(&type), PCD_OK);
    uint8_t uid[4] = {};
    EXPECT_EQ(PcdAnticoll(PICC_SEL_CL1, uid), PCD_ERROR);
    EXPECT_EQ(bytes_of(uid, 4), (std::vector<uint8_t>{0x04, 0xA1, 0xB2, 0xC3}));
}

// Anticollision has to succeed first, so that the failure can only come from the SELECT. Silence
// here is PCD_ERROR, unlike the PCD_NO_TAG that an unanswered anticollision gives.
TEST_F(Select, MuteSelectIsAnError)
{
    auto tag = sim::make_tag("t", {0x04, 0xA1, 0xB2, 0xC3});
    tag.mute_select_level = 1;
    put(tag);
    uint16_t type = 0;
    uint8_t uid[4] = {};
    ASSERT_EQ(find_tag(&type), PCD_OK);
    ASSERT_EQ(PcdAnticoll(PICC_SEL_CL1, uid), PCD_OK);
    EXPECT_EQ(PcdSelect(PICC_SEL_CL1, uid), PCD_ERROR);
}

TEST_F(Select, NoAnswerToAnticollision)
{
    uint8_t uid[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(PcdAnticoll(PICC_SEL_CL1, uid), PCD_NO_TAG);
    EXPECT_EQ(bytes_of(uid, 4), (std::vector<uint8_t>{0xEE, 0xEE, 0xEE, 0xEE}));
}

// HLTA: sent with its CRC_A, not answered; the halted tag stays silent to
// REQA until it has left the field and come back.
TEST_F(Select, HaltSilencesTheTagUntilItReturns)
{
    put(sim::make_tag("t", {0x04, 0xA1, 0xB2, 0xC3}));
    uint16_t type = 0;
    uint8_t serial[10];
    uint8_t length = 0;
    ASSERT_EQ(find_tag(&type), PCD_OK);
    ASSERT_EQ(select_tag_sn(serial, &length), PCD_OK);

    PcdStatus status = PCD_ERROR;
    const auto sent = transmitted(traffic([&] { status = PcdHalt(); }));
    // No answer is how a HLTA succeeds, so PCD_NO_TAG is the good outcome here and must not be
    // taken for a lost tag.
    EXPECT_EQ(status, PCD_NO_TAG);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{0x50, 0x00, 0x57, 0xCD}));
    EXPECT_EQ(sent[0].tx_last_bits, 0);

    // The halted tag is out of REQA's reach although it still lies in the field; leaving takes its
    // power away, and it comes back in IDLE, where REQA finds it.
    EXPECT_EQ(find_tag(&type), PCD_NO_TAG);
    sim.leave("t");
    enter("t");
    EXPECT_EQ(find_tag(&type), PCD_OK);
    EXPECT_EQ(select_tag_sn(serial, &length), PCD_OK);
}

} // namespace
