// The command engine's mapping of what the chip reports to status, answer and
// bit count, for reports that a working chip does not give on demand.
#include "mfrc522.h"
#include "rfid.h"
#include "row_name.h"
#include "script_board.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>

namespace {

// No scripted answer contains this value, so a byte that still holds it after a call was not
// written by the driver.
constexpr uint8_t Untouched = 0xEE;
// 119 is not a bit count that a row expects, so it shows whether the engine stored a count at all.
constexpr uint8_t UntouchedBits = 0x77;

class ScriptTest : public ::testing::Test {
protected:
    ScriptBoard chip;
    uint8_t frame[18];
    uint8_t bits = UntouchedBits;

    void SetUp() override
    {
        set_board(chip);
        std::fill(std::begin(frame), std::end(frame), Untouched);
    }
    // A read that the script holds and the driver never made is a step of
    // the exchange that the test meant to happen and that did not.
    void TearDown() override
    {
        debug = 0;
        EXPECT_EQ(chip.unused(), "") << "scripted reads left unused";
    }

    // A two-byte answer waiting in the FIFO.
    void answer_ab_cd()
    {
        // Level 2 with no last bits in ControlReg means two whole bytes, so a collected answer
        // counts 16 bits.
        chip.value[FIFOLevelReg] = 2;
        chip.value[ControlReg] = 0;
        chip.fifo = {0xAB, 0xCD};
    }
    // The wait ends with this ComIrqReg value after the given number of empty polls.
    void end_wait(uint8_t irq, int empty_polls = 0)
    {
        // With 149 empty polls the list starts with 150 zeros: one for the clear and 149 for the
        // wait, so the 150th poll sees the request. One more zero and the request lies beyond the
        // last poll.
        chip.irq.assign(1 + empty_polls, 0);  // the first read is the request clear
        chip.irq.push_back(irq);
    }
    // Takes off the one read that belongs to the request clear, which leaves the reads made by the
    // wait itself.
    int polls() const { return chip.reads_of(ComIrqReg) - 1; }
};

struct StatusCase {
    const char *name;
    uint8_t command;
    uint8_t irq;
    uint8_t error;
    PcdStatus status;
    bool collected;
};

class EngineStatus : public ScriptTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(EngineStatus, MapsTheChipsReport)
{
    const StatusCase &c = GetParam();
    end_wait(c.irq);
    chip.value[ErrorReg] = c.error;
    answer_ab_cd();
    frame[0] = 0x26;

    EXPECT_EQ(PcdComMF522(c.command, frame, 1, frame, &bits), c.status);
    if (c.collected) {
        EXPECT_EQ(frame[0], 0xAB);
        EXPECT_EQ(frame[1], 0xCD);
        EXPECT_EQ(bits, 16);
    } else {
        EXPECT_EQ(frame[0], 0x26) << "the frame sent stays in the buffer";
        EXPECT_EQ(frame[1], Untouched);
        EXPECT_EQ(bits, UntouchedBits);
        EXPECT_EQ(chip.reads_of(FIFODataReg), 0);
        chip.fifo.clear();   // the answer stays in the FIFO, as it should
    }
    EXPECT_EQ(chip.reads_of(ErrorReg), 1);
}

// The rows fix an order of precedence. A collision decides the status whatever else is set, then
// overflow and protocol errors, and only then the timer, which means "no tag" for a transceive
// alone. Copying follows its own rule: overflow or a protocol error prevents it even where the
// status is a collision, and commands other than transceive collect nothing. Parity and CRC bits
// alone change neither.
const StatusCase status_cases[] = {
    {"answer", PCD_TRANSCEIVE, RxIRq, 0, PCD_OK, true},
    {"idle", PCD_TRANSCEIVE, IdleIRq, 0, PCD_OK, true},
    {"timer", PCD_TRANSCEIVE, TimerIRq, 0, PCD_NO_TAG, true},
    {"timer_and_answer", PCD_TRANSCEIVE, TimerIRq | RxIRq, 0, PCD_NO_TAG, true},
    {"parity_alone", PCD_TRANSCEIVE, RxIRq, ParityErr, PCD_OK, true},
    {"crc_alone", PCD_TRANSCEIVE, RxIRq, CRCErr, PCD_OK, true},
    {"overflow", PCD_TRANSCEIVE, RxIRq, BufferOvfl, PCD_ERROR, false},
    {"protocol", PCD_TRANSCEIVE, RxIRq, ProtocolErr, PCD_ERROR, false},
    {"protocol_on_timer", PCD_TRANSCEIVE, TimerIRq, ProtocolErr, PCD_ERROR, false},
    {"collision", PCD_TRANSCEIVE, RxIRq, CollErr, PCD_COLLISION, true},
    {"collision_on_timer", PCD_TRANSCEIVE, TimerIRq, CollErr, PCD_COLLISION, true},
    {"collision_and_overflow", PCD_TRANSCEIVE, RxIRq, CollErr | BufferOvfl, PCD_COLLISION, false},
    {"collision_and_protocol", PCD_TRANSCEIVE, TimerIRq, CollErr | ProtocolErr, PCD_COLLISION, false},
    {"authent_idle", PCD_AUTHENT, IdleIRq, 0, PCD_OK, false},
    {"authent_timer", PCD_AUTHENT, TimerIRq, 0, PCD_OK, false},
    {"authent_protocol", PCD_AUTHENT, IdleIRq, ProtocolErr, PCD_ERROR, false},
    {"authent_collision", PCD_AUTHENT, TimerIRq, CollErr, PCD_COLLISION, false},
    {"other_timer", PCD_CALCCRC, TimerIRq, 0, PCD_OK, false},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, EngineStatus, ::testing::ValuesIn(status_cases), row_name);

// Interrupt enables, wait bits and StartSend chosen from the command.
struct CommandCase {
    const char *name;
    uint8_t command;
    uint8_t enables;
    uint8_t ends_wait;      // a request bit that ends the wait
    uint8_t does_not_end;   // one that does not, or 0
    bool start_send;
};

class EngineCommand : public ScriptTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(EngineCommand, ChoosesEnablesAndWaitBits)
{
    const CommandCase &c = GetParam();
    chip.irq = {0};
    if (c.does_not_end)
        chip.irq.push_back(c.does_not_end);
    chip.irq.push_back(c.ends_wait);
    if (c.command == PCD_TRANSCEIVE)
        answer_ab_cd();   // only a transceive reads its answer

    EXPECT_EQ(PcdComMF522(c.command, frame, 0, frame, &bits), PCD_OK);
    EXPECT_EQ(polls(), c.does_not_end ? 2 : 1);
    ASSERT_FALSE(chip.log.empty());
    EXPECT_FALSE(chip.log[0].read);
    EXPECT_EQ(chip.log[0].address, ComIEnReg);
    EXPECT_EQ(chip.log[0].value, c.enables);
    EXPECT_EQ(chip.writes_of(BitFramingReg), c.start_send ? 2 : 1);
    EXPECT_EQ(chip.writes_of(FIFODataReg), 0) << "an empty send loads nothing";
}

// The bits that must not end the wait differ by command: TxIRq for a transceive, RxIRq for an
// authentication, and both IdleIRq and RxIRq for the rest, where the timer request ends it.
const CommandCase command_cases[] = {
    {"transceive", PCD_TRANSCEIVE, 0xF7, RxIRq, 0, true},
    {"transceive_idle", PCD_TRANSCEIVE, 0xF7, IdleIRq, TxIRq, true},
    {"authent", PCD_AUTHENT, 0x92, IdleIRq, RxIRq, false},
    {"other", PCD_CALCCRC, 0x80, TimerIRq, IdleIRq | RxIRq, false},
};

INSTANTIATE_TEST_SUITE_P(Commands, EngineCommand, ::testing::ValuesIn(command_cases), row_name);

// The wait: 150 polls, each after 200 microseconds of sleep.
struct PollCase {
    friend void PrintTo(const PollCase &c, std::ostream *os) { *os << c.empty_polls << " empty polls"; }
    int empty_polls;
    PcdStatus status;
};

class EnginePoll : public ScriptTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(EnginePoll, WaitsAtMost150Polls)
{
    const PollCase &c = GetParam();
    end_wait(RxIRq, c.empty_polls);
    if (c.status == PCD_OK)
        answer_ab_cd();

    EXPECT_EQ(PcdComMF522(PCD_TRANSCEIVE, frame, 0, frame, &bits), c.status);
    if (c.status == PCD_ERROR) {
        EXPECT_EQ(chip.unused(), "ComIrqReg 1") << "the answer after the last poll is never looked at";
        chip.irq.clear();
    }
    const int made = std::min(c.empty_polls + 1, 150);
    EXPECT_EQ(polls(), made);
    EXPECT_EQ(chip.slept_us, 200u * made);
    EXPECT_EQ(chip.reads_of(ErrorReg), c.status == PCD_ERROR ? 0 : 1);
    ASSERT_FALSE(chip.log.empty());
    // StartSend is cleared after the wait, time-out or not.
    const RegisterAccess &last_framing = *std::find_if(chip.log.rbegin(), chip.log.rend(), [](auto &a) {
        return !a.read && a.address == BitFramingReg;
    });
    EXPECT_EQ(last_framing.value & StartSend, 0);
}

INSTANTIATE_TEST_SUITE_P(Bounds, EnginePoll,
                         ::testing::Values(PollCase{0, PCD_OK}, PollCase{149, PCD_OK}, PollCase{150, PCD_ERROR}),
                         [](const auto &row) { return "empty_" + std::to_string(row.param.empty_polls); });

// Bit counts and bytes copied for FIFO levels that no answer to the driver's
// commands fills.
struct LevelCase {
    friend void PrintTo(const LevelCase &c, std::ostream *os) { *os << "level " << int(c.level) << ", last bits " << int(c.last_bits); }
    uint8_t level;
    uint8_t last_bits;
    // The count is kept in eight bits, so it wraps at 256.
    uint8_t bits;
    int bytes_read;
};

class EngineLevel : public ScriptTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(EngineLevel, CountsBitsAndCopiesAtMost18Bytes)
{
    const LevelCase &c = GetParam();
    end_wait(RxIRq);
    chip.value[FIFOLevelReg] = c.level;
    chip.value[ControlReg] = c.last_bits;
    // The bytes beyond the 18 copied stay in the FIFO, unscripted.
    for (int i = 0; i < c.bytes_read; i++)
        chip.fifo.push_back(static_cast<uint8_t>(i + 1));
    uint8_t answer[19];
    std::fill(std::begin(answer), std::end(answer), Untouched);

    EXPECT_EQ(PcdComMF522(PCD_TRANSCEIVE, frame, 0, answer, &bits), PCD_OK);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(chip.reads_of(FIFODataReg), c.bytes_read);
    for (int i = 0; i < c.bytes_read; i++)
        EXPECT_EQ(answer[i], i + 1);
    EXPECT_EQ(answer[18], Untouched) << "nothing beyond 18 bytes";
}

// 20 whole bytes give 160 bits. 32 bytes give 256, which wraps to 0 although 18 bytes are still
// copied. With 3 bits in the last of 19 bytes the count is 18 * 8 + 3 = 147.
INSTANTIATE_TEST_SUITE_P(Levels, EngineLevel,
                         ::testing::Values(LevelCase{20, 0, 160, 18}, LevelCase{32, 0, 0, 18},
                                           LevelCase{19, 3, 147, 18}),
                         [](const auto &row) {
                             return "level_" + std::to_string(row.param.level) + "_last_" +
                                    std::to_string(row.param.last_bits);
                         });

class CollisionLine : public ScriptTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CollisionLine, OnlyInDebugMode)
{
    debug = GetParam();
    end_wait(RxIRq);
    chip.value[ErrorReg] = CollErr;
    answer_ab_cd();
    PcdStatus status = PCD_ERROR;
    // Only the engine call runs under the capture; the status leaves the lambda by reference and
    // is checked once stderr is restored.
    const std::string err = capture_stderr([&] { status = PcdComMF522(PCD_TRANSCEIVE, frame, 1, frame, &bits); });
    EXPECT_EQ(status, PCD_COLLISION);
    // The text is compared exactly, with its odd capital and the space before the newline.
    EXPECT_EQ(err, GetParam() ? "COllision \n" : "");
}

INSTANTIATE_TEST_SUITE_P(Modes, CollisionLine, ::testing::Bool(), mode_name);

// Anticollision gives up after 32 exchanges that all collided.
TEST_F(ScriptTest, AnticollisionStopsAfter32Collisions)
{
    // A standing register value instead of end_wait(), whose list would serve a single exchange:
    // here the wait has to end in every round.
    chip.value[ComIrqReg] = RxIRq;
    chip.value[ErrorReg] = CollErr;
    chip.value[CollReg] = 1;  // every answer collides at its first bit
    // The length of a full anticollision answer: four UID bytes and their check byte.
    chip.value[FIFOLevelReg] = 5;
    uint8_t uid[4] = {Untouched, Untouched, Untouched, Untouched};

    EXPECT_EQ(PcdAnticoll(PICC_SEL_CL1, uid), PCD_COLLISION);
    EXPECT_EQ(transmitted(chip.log).size(), 32u);
    for (uint8_t b : uid)
        EXPECT_EQ(b, Untouched);
}

// The CRC wait is bounded; the result registers are read even without CRCIRq.
TEST_F(ScriptTest, CrcWaitEndsAfter255Reads)
{
    chip.value[CRCResultRegL] = 0x12;
    chip.value[CRCResultRegH] = 0x34;
    uint8_t data[4] = {PICC_READ, 0x00};

    // The checksum goes directly behind the data it covers, in the same array, as the card
    // commands send it.
    CalulateCRC(data, 2, data + 2);
    // CRCIRq is never scripted, so the wait runs to its limit. The request is cleared by a plain
    // write, so all 255 reads belong to the wait.
    EXPECT_EQ(chip.reads_of(DivIrqReg), 255);
    EXPECT_EQ(data[2], 0x12);
    EXPECT_EQ(data[3], 0x34);
}

} // namespace

// Answers of lengths that the card commands do not accept, from a tag that
// answers out of turn.
struct LengthCase {
    const char *name;
    uint8_t level;
    uint8_t last_bits;
    PcdStatus (*run)(uint8_t *destination);
    size_t left = 0;   // bytes that stay in the FIFO: refused by the level alone
};

class CardLength : public ScriptTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(CardLength, IsAnErrorAndWritesNothing)
{
    const LengthCase &c = GetParam();
    chip.value[ComIrqReg] = RxIRq;
    chip.value[FIFOLevelReg] = c.level;
    chip.value[ControlReg] = c.last_bits;
    chip.fifo.assign(c.level, PICC_ACK);  // an ACK's nibble, only the length is wrong
    std::fill(std::begin(frame), std::end(frame), Untouched);
    EXPECT_EQ(c.run(frame), PCD_ERROR);
    for (uint8_t b : frame)
        EXPECT_EQ(b, Untouched);
    EXPECT_EQ(chip.fifo.size(), c.left);
    chip.fifo.clear();
}

const LengthCase length_cases[] = {
    {"atqa_8_bits", 1, 0, [](uint8_t *d) { return PcdRequest(PICC_REQA, d); }},
    {"atqa_24_bits", 3, 0, [](uint8_t *d) { return PcdRequest(PICC_REQA, d); }},
    {"sak_16_bits", 2, 0, [](uint8_t *d) { return PcdSelect(PICC_SEL_CL1, d); }},
    {"sak_with_crc_16_bits", 2, 0,
     [](uint8_t *d) {
         uint8_t sak = 0;
         return PcdSelectSak(PICC_SEL_CL1, d, &sak);
     },
     2},
    {"block_without_crc", 16, 0, [](uint8_t *d) { return PcdRead(0, d); }},
    {"block_17_bytes", 17, 0, [](uint8_t *d) { return PcdRead(0, d); }},
    {"write_ack_8_bits", 1, 0, [](uint8_t *d) { return PcdWrite(4, d); }},
};

INSTANTIATE_TEST_SUITE_P(Lengths, CardLength, ::testing::ValuesIn(length_cases), row_name);

TEST_F(ScriptTest, TagTypeUntouchedOnWrongLength)
{
    chip.value[ComIrqReg] = RxIRq;
    // One byte is 8 bits, half an ATQA, so the caller's type must keep its old value.
    chip.value[FIFOLevelReg] = 1;
    uint16_t type = 0xBEEF;
    EXPECT_EQ(find_tag(&type), PCD_ERROR);
    EXPECT_EQ(type, 0xBEEF);
}

// The presence check's SELECT, with CRC_A by the chip: a SAK is taken only
// when the chip found its CRC_A right and saw no other error, whether the
// chip keeps the CRC_A behind the SAK in the FIFO or not.
struct SakCrcCase {
    const char *name;
    uint8_t error;   // ErrorReg after the answer
    uint8_t level;   // FIFO level
    PcdStatus status;
};

class SelectSak : public ScriptTest, public ::testing::WithParamInterface<SakCrcCase> {};

TEST_P(SelectSak, TakesTheSakOnlyWithItsCrc)
{
    const SakCrcCase &c = GetParam();
    chip.value[ComIrqReg] = RxIRq;
    chip.value[ErrorReg] = c.error;
    chip.value[FIFOLevelReg] = c.level;
    chip.fifo = {0x08, 0x12, 0x34};
    const uint8_t uid_cln[4] = {0x04, 0xA1, 0xB2, 0xC3};
    uint8_t sak = Untouched;
    EXPECT_EQ(PcdSelectSak(PICC_SEL_CL1, uid_cln, &sak), c.status);
    EXPECT_EQ(sak, c.status == PCD_OK ? 0x08 : Untouched);
    EXPECT_EQ(chip.writes_of(CommandReg), 2) << "Idle and Transceive: no CalcCRC, the chip checks the CRC_A";
    EXPECT_EQ(chip.fifo.size(), c.status == PCD_OK ? 2u : 3u) << "the SAK alone is read, and only when taken";
    chip.fifo.clear();
}

INSTANTIATE_TEST_SUITE_P(Crcs, SelectSak,
                         ::testing::Values(SakCrcCase{"right_sak_alone", 0, 1, PCD_OK},
                                           SakCrcCase{"right_kept_behind_the_sak", 0, 3, PCD_OK},
                                           SakCrcCase{"wrong", CRCErr, 3, PCD_CRC_ERROR},
                                           SakCrcCase{"parity_error", ParityErr, 3, PCD_ERROR},
                                           SakCrcCase{"collision", CollErr, 3, PCD_ERROR},
                                           SakCrcCase{"two_bytes", 0, 2, PCD_ERROR},
                                           SakCrcCase{"nothing_received", 0, 0, PCD_ERROR}),
                         row_name);
