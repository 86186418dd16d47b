// Tags in the field as the chip sees them: REQA/WUPA, bit-oriented
// anticollision with real collisions, SELECT, HLTA and the memory commands.
#include "reader.h"
#include "row_name.h"
#include "uid_row.h"

#include <algorithm>
#include <stdexcept>

using namespace reader;
using sim::Memory;
using sim::SimBoard;
using Bytes = std::vector<uint8_t>;

namespace {

// Plays the reader's side of the tag protocol against a simulated board and checks what the chip's
// registers and FIFO show afterwards. The fixture holds one board per test; its bus and chip are
// brought up first, then tags are put in the field and given time to power up. A test goes from
// request through anticollision and select to memory commands, in that order, because a tag
// answers each step only in the state the previous one left it in. Register settings and tag
// states last from one exchange to the next within a test. Silence is itself a result: it shows as
// TimerIRq.
constexpr uint8_t REQA = 0x26, WUPA = 0x52;
// In order of cascade level: select_uid walks them from the first and stops at the level that
// completes the UID. Three levels give at most 3 + 3 + 4 = 10 UID bytes.
constexpr uint8_t SEL[] = {0x93, 0x95, 0x97};

class Tags : public ::testing::Test {
protected:
    // The bus comes first, since init_chip reaches the chip's registers through it.
    void SetUp() override
    {
        setup_bus(board);
        init_chip(board);
    }
    // The wait is the default power-up time, not t.powerup_us, so a tag with a longer time of its
    // own would still be silent on return.
    void add(const sim::TagSpec &t)
    {
        board.add_tag(t);
        enter_powered(board, t.name);
    }
    // REQA and WUPA are short frames: 0x07 sends only 7 bits of the byte and leaves the answer
    // unshifted.
    Answer request(uint8_t code) { return transceive(board, {code}, 0x07); }

    // Bit-oriented anticollision of one cascade level: known bits of UID CLn
    // are sent, the answer is placed after them by RxAlign, and a collision
    // decides the next known bit (1).  Returns UID CLn and BCC.
    Bytes anticollision(uint8_t sel, int *collisions = nullptr)
    {
        // Four bytes of UID CLn and the BCC. Only the first nknown bits count as settled; the rest
        // is overwritten by the next answer.
        Bytes known(5, 0);
        unsigned nknown = 0;
        // Each collision lies beyond the bits already sent, so the known prefix grows every round.
        // It can reach 32 bits at most, which makes 40 rounds a bound against looping forever.
        for (int round = 0; round < 40; round++) {
            unsigned whole = nknown / 8, bits = nknown % 8;
            // The second byte counts what is sent: whole bytes in the high nibble, SEL and itself
            // included, and extra bits in the low one. With 20 bits known, whole is 2 and bits is
            // 4, giving 0x20 + 32 + 4 = 0x44.
            Bytes frame{sel, static_cast<uint8_t>(0x20 + whole * 16 + bits)};
            // A partly known byte goes into the frame whole; the bit framing below cuts it to its
            // known low bits.
            frame.insert(frame.end(), known.begin(), known.begin() + whole + (bits ? 1 : 0));
            // The same count serves both ways: the low bits limit the last byte sent, the high
            // ones shift the answer so that its first bit lands right after the last known one.
            Answer a = transceive(board, frame, static_cast<uint8_t>(bits << 4 | bits));
            EXPECT_FALSE(a.irq & TimerIRq) << "no answer to anticollision";
            if (a.irq & TimerIRq)
                return {};
            // the answer's first byte shares the partial known byte
            for (size_t i = 0; i < a.bytes.size() && whole + i < 5; i++) {
                // With 4 known bits, keep is 0x0F: the low nibble stays as sent and the high
                // nibble comes from the answer. Later bytes are taken entirely from the answer.
                uint8_t keep = i == 0 ? static_cast<uint8_t>((1u << bits) - 1) : uint8_t{0};
                known[whole + i] = static_cast<uint8_t>((known[whole + i] & keep) | (a.bytes[i] & ~keep));
            }
            if (!(a.error & CollErr))
                return known;
            if (collisions)
                ++*collisions;
            // The position counts from 1 and includes the bits skipped by alignment, so only the
            // whole known bytes are added. With whole = 2, a reading of 6 becomes 22, which is bit
            // 5 of known[2].
            unsigned pos = a.coll & 0x1F;   // counted within the aligned answer
            pos = (pos == 0 ? 32 : pos) + whole * 8;
            // Set explicitly, because what the chip leaves in the collided bit depends on CollReg.
            // Tags with a 0 there drop out of the next round.
            known[(pos - 1) / 8] |= static_cast<uint8_t>(1u << ((pos - 1) % 8));
            nknown = pos;
        }
        // Callers recognise failure by the empty result, so they must check the size before using
        // the bytes.
        ADD_FAILURE() << "anticollision did not end";
        return {};
    }

    Answer select(uint8_t sel, const Bytes &cln)
    {
        // 0x70 announces seven whole bytes: SEL, this byte, four of UID CLn and the BCC. cln must
        // therefore hold at least five bytes.
        Bytes frame{sel, 0x70};
        frame.insert(frame.end(), cln.begin(), cln.begin() + 5);
        return transceive(board, framed(board, frame));
    }

    // REQA, then every cascade level; the UID without cascade tags.
    Bytes select_uid(uint8_t *sak = nullptr)
    {
        Answer atqa = request(REQA);
        EXPECT_EQ(atqa.bytes.size(), 2u);
        Bytes uid;
        for (uint8_t sel : SEL) {
            Bytes cln = anticollision(sel);
            if (cln.size() != 5)
                return {};
            Answer s = select(sel, cln);
            EXPECT_EQ(s.bytes.size(), 3u);
            if (s.bytes.size() != 3)
                return {};
            // Framing the SAK byte again must reproduce all three bytes received, which checks the
            // CRC without a table of expected values.
            EXPECT_EQ(framed(board, {s.bytes[0]}), s.bytes) << "SAK with CRC_A";
            // Overwritten at every level, so the caller ends up with the last level's SAK.
            if (sak)
                *sak = s.bytes[0];
            // Both signs are required: 0x88 could otherwise be taken for a cascade tag on its
            // first byte alone, while the SAK bit says that the UID goes on.
            bool more = cln[0] == 0x88 && (s.bytes[0] & 0x04);
            // Leaves out the BCC, and the cascade tag where there is one. For the 7-byte UID, 88
            // 04 11 22 adds 04 11 22, then 33 44 55 66 is added whole.
            uid.insert(uid.end(), cln.begin() + (more ? 1 : 0), cln.begin() + 4);
            if (!more)
                break;
        }
        return uid;
    }

    SimBoard board;
};

TEST_F(Tags, MisusedTagsAreRefused)
{
    add(sim::make_tag("t", {1, 2, 3, 4}));
    // Called on the board directly, so that the exception comes from registering the tag and not
    // from entering it. The first is a repeated name, the second a UID of a length other than 4, 7
    // or 10.
    EXPECT_THROW(board.add_tag(sim::make_tag("t", {5, 6, 7, 8})), std::invalid_argument);
    EXPECT_THROW(board.add_tag(sim::make_tag("five", {1, 2, 3, 4, 5})), std::invalid_argument);
    EXPECT_THROW(board.enter("nobody"), std::invalid_argument);
    EXPECT_THROW(board.leave("nobody"), std::invalid_argument);
}

TEST_F(Tags, RequestIsAnsweredByAtqaAtTheModelledTime)
{
    add(sim::make_tag("u", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    Answer a = request(REQA);
    // The ATQA follows the tag's memory kind in these tests: tags made without one give 0x44 even
    // with a 4-byte UID, classic ones 0x04.
    EXPECT_EQ(a.bytes, (Bytes{0x44, 0x00}));
    EXPECT_EQ(a.last_bits, 0u);
    EXPECT_EQ(a.error, 0);
    EXPECT_TRUE(a.irq & RxIRq);
    EXPECT_FALSE(a.irq & TimerIRq);
}

class Cascade : public Tags, public ::testing::WithParamInterface<UidRow> {};

TEST_P(Cascade, UidIsResolvedThroughEveryLevel)
{
    sim::TagSpec t = sim::make_tag("t", GetParam().uid, Memory::classic);
    // Has no 0x04 bit, so the walk ends at this SAK, and differs from what the earlier levels
    // send.
    t.sak = 0x18;
    add(t);
    uint8_t sak = 0;
    EXPECT_EQ(select_uid(&sak), GetParam().uid);
    EXPECT_EQ(sak, 0x18) << "the last level's SAK";
}

// The lengths end at levels 1, 2 and 3. In the last row level 1 reads 88 88 01 02: only the
// leading 0x88 is the cascade tag, and the second must survive as UID data.
INSTANTIATE_TEST_SUITE_P(Lengths, Cascade,
                         ::testing::Values(UidRow{"uid_4_bytes", {0x04, 0xA1, 0xB2, 0xC3}},
                                           UidRow{"uid_7_bytes", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
                                           UidRow{"uid_10_bytes",
                                                  {0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}},
                                           UidRow{"uid_10_bytes_holding_cascade_tag_values",
                                                  {0x88, 0x01, 0x02, 0x88, 0x04, 0x05, 0x06, 0x88, 0x08, 0x09}}),
                         row_name);

// Two tags of one ATQA whose UIDs first differ at one bit.
struct CollisionCase {
    const char *name;
    Bytes a, b;
    uint8_t coll_pos;   // CollPos as read: 0 stands for 32
};

class Colliding : public Tags, public ::testing::WithParamInterface<CollisionCase> {};

TEST_P(Colliding, TagsReportTheFirstDifferingBit)
{
    const CollisionCase &c = GetParam();
    add(sim::make_tag("a", c.a));
    add(sim::make_tag("b", c.b));
    EXPECT_EQ(request(REQA).error, 0) << "same ATQA";
    // No known bits are sent, so both tags answer in full and the position counts from the start
    // of the UID.
    Answer r = transceive(board, {0x93, 0x20});
    EXPECT_TRUE(r.error & CollErr);
    EXPECT_EQ(r.coll & 0x1F, c.coll_pos);
    EXPECT_EQ(r.coll & 0x20, 0) << "CollPosNotValid";
    // the bits before the collision are the ones both tags sent
    unsigned pos = c.coll_pos ? c.coll_pos : 32;
    // Bits are numbered from the least significant one of each byte, as they are sent. For
    // position 20 this compares bits 0 to 18; bit 19 is the collided one.
    for (unsigned bit = 0; bit + 1 < pos; bit++)
        EXPECT_EQ((r.bytes[bit / 8] >> bit % 8) & 1, (c.a[bit / 8] >> bit % 8) & 1) << "bit " << bit;
}

// The position is byte * 8 + bit + 1. 0x30 and 0x38 differ in bit 3 of byte 2, giving 16 + 3 + 1 =
// 20; 0x40 and 0xC0 differ in bit 7 of byte 3, giving 32, which the five-bit field shows as 0.
INSTANTIATE_TEST_SUITE_P(
    Bits, Colliding,
    ::testing::Values(CollisionCase{"first_bit", {0x10, 0x20, 0x30, 0x40}, {0x11, 0x20, 0x30, 0x40}, 1},
                      CollisionCase{"bit_20", {0x10, 0x20, 0x30, 0x40}, {0x10, 0x20, 0x38, 0x40}, 20},
                      CollisionCase{"last_bit_32", {0x10, 0x20, 0x30, 0x40}, {0x10, 0x20, 0x30, 0xC0}, 0}),
    row_name);

TEST_F(Tags, AnticollisionResolvesEveryTagInTheField)
{
    // Written in ascending order, which the final comparison relies on. They are found in reverse:
    // 0x90 wins at position 8, then 0x2F over 0x20 at position 9, and the last tag answers alone.
    const Bytes uids[] = {{0x10, 0x20, 0x30, 0x40}, {0x10, 0x2F, 0x30, 0x40}, {0x90, 0x20, 0x31, 0x41}};
    for (int i = 0; i < 3; i++)
        add(sim::make_tag("t" + std::to_string(i), uids[i], Memory::classic));
    std::vector<Bytes> found;
    for (int i = 0; i < 3; i++) {
        int collisions = 0;
        ASSERT_EQ(request(REQA).bytes, (Bytes{0x04, 0x00}));
        Bytes cln = anticollision(0x93, &collisions);
        ASSERT_EQ(cln.size(), 5u);
        EXPECT_EQ(cln[4], cln[0] ^ cln[1] ^ cln[2] ^ cln[3]);
        // Two tags or more are left in rounds 0 and 1, so these must collide; round 2 must not.
        EXPECT_EQ(collisions > 0, i < 2) << "round " << i;
        ASSERT_EQ(select(0x93, cln).bytes.size(), 3u);
        // Without this the tag just found would answer the next REQA and win the same collisions
        // again.
        transceive(board, framed(board, {0x50, 0x00}));   // HLTA: done with this one
        found.emplace_back(cln.begin(), cln.begin() + 4);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<Bytes>(std::begin(uids), std::end(uids))));
    EXPECT_TRUE(request(REQA).irq & TimerIRq) << "all halted";
}

// CollReg's ValuesAfterColl: what the chip keeps of the bits from a
// collision on.
struct AfterCollisionCase {
    const char *name;
    // Written to CollReg before the request, and also expected back in its top bit.
    uint8_t coll_reg;
    Bytes received;
};

class DifferentAtqas : public Tags, public ::testing::WithParamInterface<AfterCollisionCase> {};

TEST_P(DifferentAtqas, Collide)
{
    const AfterCollisionCase &c = GetParam();
    add(sim::make_tag("ul", {0x04, 1, 2, 3, 4, 5, 6}, Memory::ultralight));
    add(sim::make_tag("mc", {0x11, 2, 3, 4}, Memory::classic));
    // Must precede the request, as it governs how the answer is stored on reception.
    wr(board, CollReg, c.coll_reg);
    Answer a = request(REQA);
    EXPECT_TRUE(a.error & CollErr);
    EXPECT_EQ(a.coll & 0x1F, 7) << "0x44 and 0x04 differ in bit 6";
    EXPECT_EQ(a.coll & 0x80, c.coll_reg);
    // 0x44 and 0x04 differ in 0x40, position 7. Kept, the collided bit reads as 1 and gives 0x44;
    // cleared, bits 6 and up go to 0 and leave 0x04.
    EXPECT_EQ(a.bytes, c.received);
}

INSTANTIATE_TEST_SUITE_P(CollReg, DifferentAtqas,
                         ::testing::Values(AfterCollisionCase{"values_after_coll_kept", 0x80, {0x44, 0x00}},
                                           // 0 clears every bit from the collision on
                                           AfterCollisionCase{"values_after_coll_cleared", 0x00, {0x04, 0x00}}),
                         row_name);

TEST_F(Tags, HaltedTagAnswersOnlyWupaUntilItComesBack)
{
    add(sim::make_tag("t", {0x04, 0xA1, 0xB2, 0xC3}, Memory::classic));
    ASSERT_EQ(select_uid(), (Bytes{0x04, 0xA1, 0xB2, 0xC3}));
    Answer halt = transceive(board, framed(board, {0x50, 0x00}));
    EXPECT_TRUE(halt.irq & TimerIRq) << "HLTA is not answered";
    EXPECT_TRUE(request(REQA).irq & TimerIRq);
    EXPECT_EQ(request(WUPA).bytes, (Bytes{0x04, 0x00}));
    // woken from HALT: a frame it does not expect sends it back there
    transceive(board, {0x93, 0x70, 0, 0, 0, 0, 0, 0, 0});
    // Silence here tells HALT from IDLE, since an idle tag would answer REQA.
    EXPECT_TRUE(request(REQA).irq & TimerIRq);
    board.leave("t");
    enter_powered(board, "t");
    EXPECT_EQ(request(REQA).bytes, (Bytes{0x04, 0x00}));
}

TEST_F(Tags, FieldOffPowersTagsDown)
{
    add(sim::make_tag("t", {0x04, 0xA1, 0xB2, 0xC3}));
    ASSERT_EQ(select_uid().size(), 4u);
    transceive(board, framed(board, {0x50, 0x00}));
    // The low two bits switch the antenna drivers: 0x80 turns the field off, 0x83 turns it on
    // again.
    wr(board, TxControlReg, 0x80);
    // WUPA, because a halted tag would ignore REQA even with the field on and the silence would
    // prove nothing.
    EXPECT_TRUE(request(WUPA).irq & TimerIRq) << "no field, no answer";
    wr(board, TxControlReg, 0x83);
    board.sleep_us(sim::TagSpec{}.powerup_us);
    // REQA, because only a tag that has forgotten its HALT answers it.
    EXPECT_EQ(request(REQA).bytes, (Bytes{0x44, 0x00})) << "powered up again in IDLE";
}

// A tag answers nothing until its power-up time has passed since the field
// reached it, by its entering or by the field coming on; a frame it did not
// hear leaves it in IDLE.  Seven register frames of the request come before
// StartSend: 12 us at this bus clock.
struct PowerUpCase {
    const char *name;
    bool field_comes_on;   // else: the tag enters a field that is on
    uint32_t powerup_us;
    // Rows that expect silence stay 100 us short, more than the request's own 12 us: 1900 + 12 =
    // 1912 is still below 2000.
    uint32_t request_after_us;
    bool answered;
};

class PowerUp : public Tags, public ::testing::WithParamInterface<PowerUpCase> {};

TEST_P(PowerUp, TagAnswersOnlyOnceItsPowerUpTimeHasPassed)
{
    const PowerUpCase &c = GetParam();
    sim::TagSpec t = sim::make_tag("t", {0x04, 0xA1, 0xB2, 0xC3});
    t.powerup_us = c.powerup_us;
    // Not through add(), whose built-in wait would use up the time being measured.
    board.add_tag(t);
    board.enter("t");
    if (c.field_comes_on) {
        wr(board, TxControlReg, 0x80);
        // Separates the two starting points: counted from entering, 1000 + 1900 us would exceed
        // 2000 and the tag would answer; counted from the field coming on, it is still too early.
        board.sleep_us(1000);
        wr(board, TxControlReg, 0x83);
    }
    board.sleep_us(c.request_after_us);
    const Answer a = request(REQA);
    EXPECT_EQ(a.bytes == (Bytes{0x44, 0x00}), c.answered);
    EXPECT_EQ((a.irq & TimerIRq) != 0, !c.answered);
    if (!c.answered) {
        // A full power-up time more is enough whatever had passed before.
        board.sleep_us(c.powerup_us);
        EXPECT_EQ(request(REQA).bytes, (Bytes{0x44, 0x00})) << "still IDLE once powered up";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Times, PowerUp,
    ::testing::Values(PowerUpCase{"entering_too_early_for_2ms", false, 2000, 1900, false},
                      PowerUpCase{"entering_after_2ms", false, 2000, 2000, true},
                      PowerUpCase{"field_on_too_early_for_2ms", true, 2000, 1900, false},
                      PowerUpCase{"field_on_after_2ms", true, 2000, 2000, true},
                      PowerUpCase{"default_5ms_not_yet_at_4_9ms", false, sim::TagSpec{}.powerup_us, 4900, false},
                      PowerUpCase{"default_5ms_passed_at_5ms", false, sim::TagSpec{}.powerup_us, 5000, true},
                      PowerUpCase{"none_answers_at_once", false, 0, 0, true}),
    row_name);

// With RxCRCEn the chip checks the CRC_A of what it receives: CRCErr and
// ErrIRq for a wrong one or none; the bytes stay in the FIFO as received.
struct RxCrcCase {
    const char *name;
    bool rx_crc_en;
    uint8_t page;   // page 4 answers with a wrong CRC_A, page 8 with a NAK
    bool crc_err;
    // A page answer is 16 data bytes and 2 of CRC_A; a NAK takes up one byte.
    size_t bytes;
};

class RxCrc : public Tags, public ::testing::WithParamInterface<RxCrcCase> {};

TEST_P(RxCrc, CheckedOnReceptionWhenEnabled)
{
    const RxCrcCase &c = GetParam();
    sim::TagSpec t = sim::make_tag("u", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    t.crc_error_page = 4;
    t.nak_page = 8;
    add(t);
    ASSERT_EQ(select_uid().size(), 7u);
    // Set only after the selection, since the ATQA and the anticollision answers carry no CRC_A
    // and would be flagged.
    wr(board, RxModeReg, c.rx_crc_en ? RxCRCEn : 0);
    const Answer a = transceive(board, framed(board, {0x30, c.page}));
    EXPECT_EQ((a.error & CRCErr) != 0, c.crc_err);
    EXPECT_EQ((a.irq & ErrIRq) != 0, c.crc_err);
    EXPECT_TRUE(a.irq & RxIRq);
    EXPECT_EQ(a.bytes.size(), c.bytes);
}

// The last row reads the same page as the second, so the enable bit alone makes the difference.
INSTANTIATE_TEST_SUITE_P(
    Answers, RxCrc,
    ::testing::Values(RxCrcCase{"right_crc_passes", true, 0, false, 18},
                      RxCrcCase{"wrong_crc_flagged", true, 4, true, 18},
                      RxCrcCase{"answer_without_crc_flagged", true, 8, true, 1},
                      RxCrcCase{"wrong_crc_unchecked_when_disabled", false, 4, false, 18}),
    row_name);

// With TxCRCEn the chip appends CRC_A to what it sends.
TEST_F(Tags, TxCrcEnAppendsCrcA)
{
    add(sim::make_tag("u", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    ASSERT_EQ(select_uid().size(), 7u);
    EXPECT_TRUE(transceive(board, {0x30, 0x00}).irq & TimerIRq) << "READ without its CRC_A is ignored";
    // From here the bytes are passed without framed(), which would add a second CRC_A.
    wr(board, TxModeReg, TxCRCEn);
    // An answer now also shows that the ignored READ left the tag selected.
    const Answer r = transceive(board, {0x30, 0x00});
    ASSERT_EQ(r.bytes.size(), 18u);
    EXPECT_EQ(r.bytes[0], 0x04) << "page 0 begins with UID0";
}

TEST_F(Tags, UltralightReadAndWrite)
{
    sim::TagSpec t = sim::make_tag("u", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    add(t);
    ASSERT_EQ(select_uid().size(), 7u);
    // pages 0..2: UID and check bytes as a 7-byte-UID tag holds them
    Bytes head{0x04, 0x11, 0x22, 0x88 ^ 0x04 ^ 0x11 ^ 0x22, 0x33, 0x44, 0x55, 0x66, 0x33 ^ 0x44 ^ 0x55 ^ 0x66};
    Answer r = transceive(board, framed(board, {0x30, 0x00}));
    ASSERT_EQ(r.bytes.size(), 18u);
    // READ returns four pages. The nine bytes checked are pages 0 and 1 and the first byte of page
    // 2, the second check byte.
    EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + 9), head);
    EXPECT_EQ(framed(board, Bytes(r.bytes.begin(), r.bytes.begin() + 16)), r.bytes);
    // page 14: pages 14, 15, 0, 1
    r = transceive(board, framed(board, {0x30, 14}));
    ASSERT_EQ(r.bytes.size(), 18u);
    // Page 14 starts at byte 14 * 4 = 56, so two pages remain up to the end of memory and the read
    // wraps to page 0.
    EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + 8), Bytes(t.memory_bytes.begin() + 56, t.memory_bytes.end()));
    EXPECT_EQ(Bytes(r.bytes.begin() + 8, r.bytes.begin() + 16), Bytes(head.begin(), head.begin() + 8));
    // out of range: 4-bit NAK
    r = transceive(board, framed(board, {0x30, 16}));
    EXPECT_EQ(r.bytes, Bytes{0x00});
    EXPECT_EQ(r.last_bits, 4u);
    // compatibility write: ACK, then 16 bytes of which the page keeps 4
    r = transceive(board, framed(board, {0xA0, 5}));
    EXPECT_EQ(r.bytes, Bytes{0x0A});
    EXPECT_EQ(r.last_bits, 4u);
    Bytes data(16, 0xAB);
    // Makes the first byte differ from the others, so that the order of the bytes kept is checked
    // too.
    data[0] = 0x01;
    r = transceive(board, framed(board, data));
    EXPECT_EQ(r.bytes, Bytes{0x0A});
    r = transceive(board, framed(board, {0x30, 5}));
    ASSERT_EQ(r.bytes.size(), 18u);
    // Bytes 24 to 27 are page 6 with its initial contents, each byte equal to its offset: the
    // other 12 bytes written must not spill into it.
    EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + 8), (Bytes{0x01, 0xAB, 0xAB, 0xAB, 24, 25, 26, 27}));
    const Bytes *memory = board.tag_memory("u");
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(Bytes(memory->begin() + 20, memory->begin() + 24), (Bytes{0x01, 0xAB, 0xAB, 0xAB}));
    EXPECT_EQ(board.tag_memory("nobody"), nullptr);
    // a frame with a bad CRC is ignored
    Bytes bad = framed(board, {0x30, 4});
    // Flips one bit of the second CRC byte; the command and page stay valid.
    bad[3] ^= 1;
    EXPECT_TRUE(transceive(board, bad).irq & TimerIRq);
}

struct KeyCase {
    const char *name;
    Bytes key;
    bool ok;
};

class ClassicKey : public Tags, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ClassicKey, AuthenticatesOnlyWithTheSectorKey)
{
    const KeyCase &c = GetParam();
    sim::TagSpec t = sim::make_tag("c", {0x04, 0xA1, 0xB2, 0xC3}, Memory::classic);
    t.key = {1, 2, 3, 4, 5, 6};
    add(t);
    ASSERT_EQ(select_uid(), (Bytes{0x04, 0xA1, 0xB2, 0xC3}));
    // Clears MFCrypto1On, so that the READ goes out unencrypted.
    wr(board, Status2Reg, 0x00);
    EXPECT_EQ(transceive(board, framed(board, {0x30, 4})).bytes, Bytes{0x04}) << "not authenticated";
    // Command, block, six key bytes and four UID bytes, in the order MFAuthent takes them from the
    // FIFO. Block 5 lies in the sector of blocks 4 to 7.
    Bytes auth{0x60, 5};
    auth.insert(auth.end(), c.key.begin(), c.key.end());
    auth.insert(auth.end(), {0x04, 0xA1, 0xB2, 0xC3});
    // Waits for either outcome: the command ends in idle on success, while with a wrong key only
    // the timer ends the wait.
    Answer a = run(board, MFAuthent, auth, 0, IdleIRq | TimerIRq);
    EXPECT_EQ((rd(board, Status2Reg) & MFCrypto1On) != 0, c.ok);
    EXPECT_EQ((a.irq & IdleIRq) != 0, c.ok);
    EXPECT_EQ((a.irq & TimerIRq) != 0, !c.ok);
    // Block 6 is not the block authenticated but shares its sector, so one authentication must
    // open it as well.
    Answer r = transceive(board, framed(board, {0x30, 6}));
    EXPECT_EQ(r.bytes.size(), c.ok ? 18u : 0u);
    // the sector trailer shows key A as zeros
    if (c.ok) {
        r = transceive(board, framed(board, {0x30, 7}));
        ASSERT_EQ(r.bytes.size(), 18u);
        // The key was set to 1 to 6, so the six zeros show masking and not the stored value.
        EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + 10), (Bytes{0, 0, 0, 0, 0, 0, 0xff, 0x07, 0x80, 0x69}));
        EXPECT_EQ(transceive(board, framed(board, {0x30, 8})).bytes, Bytes{0x04}) << "other sector";
        wr(board, Status2Reg, 0x00);
        // Block 6 was readable above, so the silence is due to the chip's cipher being switched
        // off, not to the block.
        EXPECT_TRUE(transceive(board, framed(board, {0x30, 6})).irq & TimerIRq) << "clear frame after Crypto1";
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, ClassicKey,
                         ::testing::Values(KeyCase{"wrong_key", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, false},
                                           KeyCase{"right_key", {1, 2, 3, 4, 5, 6}, true}),
                         row_name);

TEST_F(Tags, PageFaultsOfAScenarioShowOnAir)
{
    sim::TagSpec t = sim::make_tag("f", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    t.crc_error_page = 4;
    t.nak_page = 8;
    add(t);
    ASSERT_EQ(select_uid().size(), 7u);
    Answer r = transceive(board, framed(board, {0x30, 4}));
    ASSERT_EQ(r.bytes.size(), 18u);
    // All 16 data bytes still arrive; only the CRC recomputed over them disagrees.
    EXPECT_NE(framed(board, Bytes(r.bytes.begin(), r.bytes.begin() + 16)), r.bytes);
    EXPECT_EQ(transceive(board, framed(board, {0x30, 8})).bytes, Bytes{0x00});
    // The NAK before it has not ended the selection, and pages without a fault read normally.
    EXPECT_EQ(transceive(board, framed(board, {0x30, 0})).bytes.size(), 18u);
}

TEST_F(Tags, AMuteSelectOfAScenarioIsNotAnswered)
{
    sim::TagSpec t = sim::make_tag("f", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    t.mute_select_level = 1;
    add(t);
    request(REQA);
    // The steps are sent singly because select_uid would record the missing SAK as a failure. With
    // one tag in the field a single exchange yields all five bytes.
    Bytes cln = transceive(board, {0x93, 0x20}).bytes;
    ASSERT_EQ(cln.size(), 5u);
    Answer s = transceive(board, framed(board, {0x93, 0x70, cln[0], cln[1], cln[2], cln[3], cln[4]}));
    EXPECT_TRUE(s.irq & TimerIRq) << "mute SELECT";
}

TEST_F(Tags, ABadBccOfAScenarioShowsAtItsLevel)
{
    sim::TagSpec t = sim::make_tag("f", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    // Needs a UID of at least 7 bytes, as a 4-byte one has no second level.
    t.bad_bcc_level = 2;
    add(t);
    request(REQA);
    Bytes cln = transceive(board, {0x93, 0x20}).bytes;
    ASSERT_EQ(cln.size(), 5u);
    EXPECT_EQ(cln[4], cln[0] ^ cln[1] ^ cln[2] ^ cln[3]) << "good BCC at level 1";
    // The tag answers 0x95 only after level 1 has been selected.
    transceive(board, framed(board, {0x93, 0x70, cln[0], cln[1], cln[2], cln[3], cln[4]}));
    Bytes cl2 = transceive(board, {0x95, 0x20}).bytes;
    ASSERT_EQ(cl2.size(), 5u);
    EXPECT_NE(cl2[4], cl2[0] ^ cl2[1] ^ cl2[2] ^ cl2[3]) << "bad BCC at level 2";
}

} // namespace
