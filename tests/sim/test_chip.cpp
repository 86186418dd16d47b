// The MFRC522 model: registers, FIFO, interrupts, CRC coprocessor, timer and
// the SPI bus in front of it.
#include "bcm2835_model.h"
#include "reader.h"
#include "row_name.h"
#include "stderr_capture.h"

using namespace reader;
using sim::SimBoard;

namespace {

// googletest builds a new fixture object for each test, so each one gets a fresh board and no
// register, FIFO or clock state carries over. SetUp prepares only the bus. A test that needs the
// driver-like configuration calls init_chip itself; the others start from the chip's power-on
// values.
class Chip : public ::testing::Test {
protected:
    void SetUp() override { setup_bus(board); }
    SimBoard board;
};

// low and high are in the order calc_crc returns them, low byte first, so the hlta row reads 0x57,
// 0xCD just as the bytes follow the command in a frame.
struct CrcCase {
    const char *name;
    std::vector<uint8_t> data;
    uint8_t low, high;
};

class CalcCrc : public Chip, public ::testing::WithParamInterface<CrcCase> {};

TEST_P(CalcCrc, GivesCrcAWithThe6363Preset)
{
    const CrcCase &c = GetParam();
    init_chip(board);
    // The top bit of this value is 0, so the write clears CRCIRq instead of setting it. Without a
    // confirmed 0 here, the check after calc_crc could pass on a flag left from earlier.
    wr(board, DivIrqReg, CRCIRq);
    ASSERT_EQ(rd(board, DivIrqReg) & CRCIRq, 0);
    std::vector<uint8_t> crc = calc_crc(board, c.data);
    EXPECT_TRUE(rd(board, DivIrqReg) & CRCIRq);
    EXPECT_EQ(crc, (std::vector<uint8_t>{c.low, c.high}));
    EXPECT_EQ(rd(board, FIFOLevelReg), 0) << "the FIFO went into the calculation";
}

INSTANTIATE_TEST_SUITE_P(Frames, CalcCrc,
                         ::testing::Values(CrcCase{"zeros", {0x00, 0x00}, 0xA0, 0x1E},
                                           CrcCase{"bytes_12_34", {0x12, 0x34}, 0x26, 0xCF},
                                           CrcCase{"hlta", {0x50, 0x00}, 0x57, 0xCD},
                                           CrcCase{"read_page_0", {0x30, 0x00}, 0x02, 0xA8}),
                         row_name);

TEST_F(Chip, CalcCrcWithTheResetsPresetGivesAnotherChecksum)
{
    init_chip(board);
    // This must follow init_chip, which would otherwise leave the CRC_A preset in force. 0x3F is
    // also ModeReg's value in the reset table below. The data and the checksum compared are those
    // of the hlta row, so only the preset differs.
    wr(board, ModeReg, 0x3F);   // preset 0xFFFF
    EXPECT_NE(calc_crc(board, {0x50, 0x00}), (std::vector<uint8_t>{0x57, 0xCD}));
}

struct RegValue {
    uint8_t address, value;
};

// Data-sheet reset values of registers the driver relies on or sets.
const RegValue reset_values[] = {
    {CommandReg, 0x20}, {ComIEnReg, 0x80}, {ComIrqReg, 0x14}, {DivIrqReg, 0x00}, {ErrorReg, 0x00},
    {Status2Reg, 0x00}, {FIFOLevelReg, 0x00}, {WaterLevelReg, 0x08}, {ControlReg, 0x10},
    {BitFramingReg, 0x00}, {ModeReg, 0x3F}, {TxModeReg, 0x00}, {TxControlReg, 0x80}, {TxASKReg, 0x00},
    {RxThresholdReg, 0x84}, {RFCfgReg, 0x48}, {GsNReg, 0x88}, {CWGsPReg, 0x20}, {TModeReg, 0x00},
    {TPrescalerReg, 0x00}, {TReloadRegH, 0x00}, {TReloadRegL, 0x00}, {VersionReg, 0x92},
};

// EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run lists each register
// that differs; when tells the power-on pass from the one after SoftReset.
void expect_reset_values(SimBoard &b, const char *when)
{
    for (const RegValue &r : reset_values)
        EXPECT_EQ(rd(b, r.address), r.value) << when << ": register 0x" << std::hex << int(r.address);
}

// The table is checked twice, before anything has written to the chip and after SoftReset. In
// between, registers get the complement of their reset value, so a register that the reset fails
// to restore cannot match by chance.
TEST_F(Chip, SoftResetRestoresResetValues)
{
    expect_reset_values(board, "power-on");
    init_chip(board);
    // Two registers are left out because writing them acts on the chip. The complement of
    // CommandReg's 0x20 is 0xDF, whose low four bits are a command code, and that of
    // FIFOLevelReg's 0x00 is 0xFF, which contains FlushBuffer.
    for (const RegValue &r : reset_values)
        if (r.address != CommandReg && r.address != FIFOLevelReg)
            wr(board, r.address, static_cast<uint8_t>(~r.value));
    // Ten bytes give FIFOLevelReg a value other than 0, so its 0x00 after the reset shows that
    // SoftReset empties the FIFO.
    for (int i = 0; i < 10; i++)
        wr(board, FIFODataReg, static_cast<uint8_t>(i));
    EXPECT_EQ(rd(board, VersionReg), 0x92) << "read-only";
    // Shows that the complements did reach the registers; if they had been lost, the second pass
    // over the table would prove nothing.
    EXPECT_EQ(rd(board, TModeReg), 0xFF);
    wr(board, CommandReg, SoftReset);
    // Gives the reset 1 ms of simulated time to finish before the registers are read.
    board.sleep_us(1000);
    expect_reset_values(board, "after SoftReset");
}

// A write to ComIrqReg or DivIrqReg: its top bit (Set1, Set2) says whether
// the bits marked in the rest are set or cleared.
struct IrqWriteCase {
    const char *name;
    uint8_t address, before, written, after;
};

// In each row, before and after are values as read back, with the top bit 0; written is the raw
// byte, whose top bit picks set or clear. Example: 0xB0 marks 0x30 with the top bit on, so 0x01
// becomes 0x31, while 0x21 has it off and turns 0x31 into 0x10.
class IrqWrite : public Chip, public ::testing::WithParamInterface<IrqWriteCase> {};

TEST_P(IrqWrite, SetsOrClearsTheMarkedBitsByTheTopBit)
{
    const IrqWriteCase &c = GetParam();
    // Clears all seven flags first, since ComIrqReg does not start at zero (0x14 after power-on)
    // and the next write can only add bits.
    wr(board, c.address, 0x7F);
    wr(board, c.address, static_cast<uint8_t>(0x80 | c.before));
    // Stops the test if the starting state is not in place, because the result of the write under
    // test would then mean nothing.
    ASSERT_EQ(rd(board, c.address), c.before);
    wr(board, c.address, c.written);
    EXPECT_EQ(rd(board, c.address), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Registers, IrqWrite,
    ::testing::Values(IrqWriteCase{"com_set1_sets_the_marked_bits", ComIrqReg, 0x00, 0x81, 0x01},
                      IrqWriteCase{"com_set1_leaves_the_others_alone", ComIrqReg, 0x01, 0xB0, 0x31},
                      IrqWriteCase{"com_set1_clear_clears_the_marked_bits", ComIrqReg, 0x31, 0x21, 0x10},
                      IrqWriteCase{"com_nothing_marked", ComIrqReg, 0x31, 0x00, 0x31},
                      IrqWriteCase{"com_all_cleared", ComIrqReg, 0x7F, 0x7F, 0x00},
                      IrqWriteCase{"div_set2_sets_the_marked_bits", DivIrqReg, 0x00, 0x84, 0x04},
                      IrqWriteCase{"div_set2_clear_clears_the_marked_bits", DivIrqReg, 0x04, 0x04, 0x00}),
    row_name);

TEST_F(Chip, FifoHolds64BytesAndReportsOverflow)
{
    // Stores 1 to 64, so the first bytes read back are 1, 2, 3. Filling the FIFO exactly is still
    // no overflow; only the 65th byte raises BufferOvfl, and it is dropped while the stored ones
    // keep their order.
    for (int i = 0; i < 64; i++)
        wr(board, FIFODataReg, static_cast<uint8_t>(i + 1));
    EXPECT_EQ(rd(board, FIFOLevelReg), 64);
    EXPECT_EQ(rd(board, ErrorReg) & BufferOvfl, 0);
    wr(board, FIFODataReg, 0xEE);
    EXPECT_EQ(rd(board, FIFOLevelReg), 64);
    EXPECT_TRUE(rd(board, ErrorReg) & BufferOvfl);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(rd(board, FIFODataReg), i + 1);
    EXPECT_EQ(rd(board, FIFOLevelReg), 61);
    // The flush takes the level from 61 to 0 and also clears BufferOvfl, which reading bytes out
    // is not relied on to do.
    wr(board, FIFOLevelReg, 0x80);   // FlushBuffer
    EXPECT_EQ(rd(board, FIFOLevelReg), 0);
    EXPECT_EQ(rd(board, ErrorReg) & BufferOvfl, 0);
}

TEST_F(Chip, TimerIRqComesAbout15msAfterTheFrameWhenNoTagAnswers)
{
    init_chip(board);
    wr(board, ComIrqReg, 0x7F);
    wr(board, FIFOLevelReg, 0x80);
    wr(board, FIFODataReg, 0x26);
    wr(board, BitFramingReg, 0x07);
    // Transceive alone sends nothing yet. The frame starts with the next write, which repeats the
    // 7-bit length and adds the top bit, StartSend; that is why the clock is read right after it.
    wr(board, CommandReg, Transceive);
    wr(board, BitFramingReg, 0x87);
    uint64_t start = board.now_ns();
    // 7 bits plus start and end: 9 bit times of 128 carrier cycles
    uint64_t tx_end = start + 9 * 128 * 1000000000ull / 13560000;
    // 31 * 6781 = 210211 carrier cycles, counted from the end of the frame. tx_end lies 1152
    // cycles, about 85 us, after the start, so the interrupt is due near 15.59 ms on this test's
    // clock.
    uint64_t timeout = 31 * 6781 * 1000000000ull / 13560000;   // 15.503 ms
    uint8_t irq = 0;
    // The 20 ms limit ends the loop if the timer never fires, and the check below it then fails
    // instead of the test hanging.
    while (!(irq & TimerIRq) && board.now_ns() < start + 20000000) {
        board.sleep_us(20);
        irq = rd(board, ComIrqReg);
        // Until 20 us before the due time the flag has to be clear, which catches a timer that was
        // started with the command rather than at the end of the frame.
        if (board.now_ns() < tx_end + timeout - 20000) {
            ASSERT_EQ(irq & TimerIRq, 0) << "at " << board.now_ns() - start << " ns";
        }
    }
    EXPECT_TRUE(irq & TimerIRq);
    EXPECT_TRUE(irq & TxIRq);
    EXPECT_EQ(irq & RxIRq, 0);
    // The 60 us of slack covers the 20 us polling step and the bus time of the reads, as the flag
    // is noticed only at the next poll.
    EXPECT_LE(board.now_ns(), tx_end + timeout + 60000);
    EXPECT_EQ(rd(board, FIFOLevelReg), 0);
}

// A code written to CommandReg: what Command[3:0] holds afterwards, and
// whether the chip reports going idle.  The other bits stay as written.
struct CommandCodeCase {
    const char *name;
    uint8_t code;
    uint8_t command_after;
    bool idle_irq;
};

class CommandCode : public Chip, public ::testing::WithParamInterface<CommandCodeCase> {};

// RcvOff goes along with each code to show that the bits beside the command survive. The fixture
// starts in Idle, so NoCmdChange is expected to read back as Idle. Transceive stays active because
// StartSend is never written.
TEST_P(CommandCode, ReservedCodesGoIdleAndSetIdleIRq)
{
    const CommandCodeCase &c = GetParam();
    wr(board, ComIrqReg, 0x7F);
    wr(board, CommandReg, static_cast<uint8_t>(RcvOff | c.code));
    EXPECT_EQ(rd(board, CommandReg), RcvOff | c.command_after);
    EXPECT_EQ((rd(board, ComIrqReg) & IdleIRq) != 0, c.idle_irq);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CommandCode,
    ::testing::Values(CommandCodeCase{"reserved_0x05", 0x05, Idle, true},
                      CommandCodeCase{"reserved_0x06", 0x06, Idle, true},
                      CommandCodeCase{"reserved_0x09", 0x09, Idle, true},
                      CommandCodeCase{"reserved_0x0A", 0x0A, Idle, true},
                      CommandCodeCase{"reserved_0x0B", 0x0B, Idle, true},
                      CommandCodeCase{"reserved_0x0D", 0x0D, Idle, true},
                      // the microcontroller starting Idle does not set IdleIRq
                      CommandCodeCase{"idle_written_sets_no_idle_irq", Idle, Idle, false},
                      CommandCodeCase{"transceive_stays_active", Transceive, Transceive, false},
                      CommandCodeCase{"no_cmd_change_keeps_the_command", NoCmdChange, Idle, false}),
    row_name);

// Mem moves 25 bytes between the FIFO and the internal buffer;
// GenerateRandomID overwrites bytes 0 to 9 of that buffer with random ones.
TEST_F(Chip, GenerateRandomIdOverwritesTheFirstTenBytesOfTheInternalBuffer)
{
    using Bytes = std::vector<uint8_t>;
    // Leaves the 25 bytes in the FIFO before starting Mem; a FIFO that holds data makes Mem copy
    // into the internal buffer.
    auto store = [&](const Bytes &bytes) {
        wr(board, FIFOLevelReg, 0x80);
        for (uint8_t b : bytes)
            wr(board, FIFODataReg, b);
        wr(board, CommandReg, Mem);
    };
    // Flushes first, because with an empty FIFO Mem copies the other way, from the internal buffer
    // to the FIFO. The buffer keeps its contents, so it can be loaded again.
    auto load = [&] {
        wr(board, FIFOLevelReg, 0x80);
        wr(board, CommandReg, Mem);
        Bytes out;
        // The level is read once, before the loop, since each read of FIFODataReg lowers it by
        // one.
        for (unsigned n = rd(board, FIFOLevelReg); n > 0; n--)
            out.push_back(rd(board, FIFODataReg));
        return out;
    };
    // head and tail step 10 bytes into the vector without a check, so the size has to be asserted
    // before they are used on a loaded buffer.
    auto head = [](const Bytes &b) { return Bytes(b.begin(), b.begin() + 10); };
    auto tail = [](const Bytes &b) { return Bytes(b.begin() + 10, b.end()); };
    Bytes pattern(25);
    for (size_t i = 0; i < pattern.size(); i++)
        pattern[i] = static_cast<uint8_t>(0xA0 + i);
    store(pattern);
    EXPECT_EQ(rd(board, FIFOLevelReg), 0) << "Mem took the FIFO's bytes";
    ASSERT_EQ(load(), pattern);

    // The Mem commands above also end with IdleIRq, so it is cleared here to tie the flag to
    // GenerateRandomID.
    wr(board, ComIrqReg, 0x7F);
    wr(board, CommandReg, GenerateRandomID);
    EXPECT_TRUE(rd(board, ComIrqReg) & IdleIRq) << "ends by itself";
    EXPECT_EQ(rd(board, CommandReg) & 0x0F, Idle);
    const Bytes first = load();
    ASSERT_EQ(first.size(), 25u);
    EXPECT_NE(head(first), head(pattern));
    EXPECT_EQ(tail(first), tail(pattern)) << "bytes 10 to 24 kept";

    wr(board, CommandReg, GenerateRandomID);
    const Bytes second = load();
    ASSERT_EQ(second.size(), 25u);
    EXPECT_NE(head(second), head(first)) << "a new ID each time";
    EXPECT_EQ(tail(second), tail(pattern));
}

// Mem given fewer than 25 bytes waits for the rest, as every command that
// takes a fixed number of arguments from the FIFO does.
TEST_F(Chip, MemWaitsForAll25Bytes)
{
    wr(board, FIFOLevelReg, 0x80);
    wr(board, ComIrqReg, 0x7F);
    for (uint8_t b = 0; b < 10; b++)
        wr(board, FIFODataReg, b);
    wr(board, CommandReg, Mem);
    EXPECT_EQ(rd(board, CommandReg) & 0x0F, Mem) << "waiting";
    EXPECT_EQ(rd(board, ComIrqReg) & IdleIRq, 0);
    // While Mem waits, the ten bytes are still counted in the FIFO; they are not drawn off one by
    // one as they arrive.
    EXPECT_EQ(rd(board, FIFOLevelReg), 10);
    // Twenty more bytes make 30 in all. Mem completes on the one with value 24, takes 25, and the
    // values 25 to 29 remain, hence the level of 5.
    for (uint8_t b = 10; b < 30; b++)
        wr(board, FIFODataReg, b);
    EXPECT_EQ(rd(board, CommandReg) & 0x0F, Idle) << "the 25th byte ends it";
    EXPECT_TRUE(rd(board, ComIrqReg) & IdleIRq);
    EXPECT_EQ(rd(board, FIFOLevelReg), 5) << "bytes after the 25th stay";
    // The five bytes left must go first. With them in the FIFO, Mem would take them as the start
    // of a new store and wait for twenty more, instead of loading the buffer back.
    wr(board, FIFOLevelReg, 0x80);
    wr(board, CommandReg, Mem);
    std::vector<uint8_t> stored;
    for (unsigned n = rd(board, FIFOLevelReg); n > 0; n--)
        stored.push_back(rd(board, FIFODataReg));
    ASSERT_EQ(stored.size(), 25u);
    for (uint8_t b = 0; b < 25; b++)
        EXPECT_EQ(stored[b], b);
}

// Receive gets what a tag sends while it listens: the answer to a Transmit
// when it is started before the answer begins.  REQA (7 bits) is on air for
// 85 us; the ATQA begins a frame delay time later, 171 us after the start,
// and takes 189 us.
struct ReceiveCase {
    const char *name;
    bool transmit;          // a REQA is sent first
    uint32_t receive_at_us; // after the Transmit started; 0: no Receive
    uint8_t receive_bits;   // CommandReg bits beside Receive
    bool received;
};

class ReceiveCommand : public Chip, public ::testing::WithParamInterface<ReceiveCase> {
protected:
    // Overriding SetUp replaces the base version, so Chip::SetUp is called explicitly, and first:
    // init_chip needs a working bus. The tag is then added and powered, ready to answer.
    void SetUp() override
    {
        Chip::SetUp();
        init_chip(board);
        board.add_tag(sim::make_tag("t", {0x04, 0xA1, 0xB2, 0xC3}));
        enter_powered(board, "t");
    }
};

TEST_P(ReceiveCommand, ReceivesWhatBeginsWhileItListens)
{
    const ReceiveCase &c = GetParam();
    wr(board, CommandReg, Idle);
    wr(board, ComIrqReg, 0x7F);
    wr(board, FIFOLevelReg, 0x80);
    // Only the 7-bit length is set, without StartSend: Transmit sends as soon as it is written,
    // unlike Transceive.
    wr(board, BitFramingReg, 0x07);
    const uint64_t start = board.now_ns();
    if (c.transmit) {
        wr(board, FIFODataReg, 0x26);
        wr(board, CommandReg, Transmit);
        // 90 us is past the 85 us REQA and well ahead of the answer at 171 us, so Transmit is
        // finished but nothing has come back yet.
        board.sleep_us(90);
        EXPECT_EQ(rd(board, ComIrqReg) & (TxIRq | IdleIRq), TxIRq | IdleIRq) << "Transmit ends by itself";
        EXPECT_EQ(rd(board, CommandReg) & 0x0F, Idle);
    }
    if (c.receive_at_us) {
        // Sleeps only for what is left of the offset, as the Transmit part has used some of it.
        // The subtraction is unsigned, so receive_at_us must lie beyond the time already spent; a
        // row below 90 with a transmission would wrap to a huge sleep.
        board.sleep_us(c.receive_at_us - static_cast<uint32_t>((board.now_ns() - start) / 1000));
        wr(board, CommandReg, c.receive_bits | Receive);
    }
    // The answer would be complete at 171 + 189 = 360 us, so after another 1000 us a frame that is
    // still missing was not received.
    board.sleep_us(1000);
    const uint8_t irq = rd(board, ComIrqReg);
    EXPECT_EQ((irq & RxIRq) != 0, c.received);
    EXPECT_EQ(rd(board, FIFOLevelReg), c.received ? 2 : 0);
    if (c.received) {
        EXPECT_EQ(rd(board, FIFODataReg), 0x44);
        EXPECT_EQ(rd(board, FIFODataReg), 0x00);
        EXPECT_EQ(rd(board, CommandReg) & 0x0F, Idle) << "Receive ends with the frame";
    } else if (c.receive_at_us) {
        EXPECT_EQ(rd(board, CommandReg) & 0x0F, Receive) << "still waiting";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Timing, ReceiveCommand,
    ::testing::Values(ReceiveCase{"started_before_the_answer", true, 100, 0, true},
                      ReceiveCase{"started_once_the_answer_began", true, 180, 0, false},
                      ReceiveCase{"none_the_answer_is_lost", true, 0, 0, false},
                      ReceiveCase{"receiver_off", true, 100, RcvOff, false},
                      ReceiveCase{"nothing_sent_waits_for_ever", false, 100, 0, false}),
    row_name);

// TAuto: the timer starts at the end of a transmission and stops once the
// start bit and four data bits of an answer are in: 47 us after the ATQA
// begins, 171 us after REQA starts.
TEST_F(Chip, TimerStopsAfterTheAnswersFifthBit)
{
    init_chip(board);
    board.add_tag(sim::make_tag("t", {0x04, 0xA1, 0xB2, 0xC3}));
    enter_powered(board, "t");
    wr(board, CommandReg, Idle);
    wr(board, ComIrqReg, 0x7F);
    wr(board, FIFOLevelReg, 0x80);
    wr(board, FIFODataReg, 0x26);
    wr(board, BitFramingReg, 0x07);
    wr(board, CommandReg, Transceive);
    const uint64_t start = board.now_ns();
    wr(board, BitFramingReg, 0x87);
    // The four looks at TRunning fall at about 50, 150, 200 and 230 us: during the 85 us REQA, in
    // the gap before 171 us, inside the first five bits, and after they end at 171 + 47 = 218 us.
    // Later sleeps subtract the time elapsed, so bus accesses do not shift these points.
    board.sleep_us(50);
    EXPECT_EQ(rd(board, Status1Reg) & TRunning, 0) << "sending";
    board.sleep_us(150 - static_cast<uint32_t>((board.now_ns() - start) / 1000));
    EXPECT_TRUE(rd(board, Status1Reg) & TRunning) << "waiting for the answer";
    board.sleep_us(200 - static_cast<uint32_t>((board.now_ns() - start) / 1000));
    EXPECT_TRUE(rd(board, Status1Reg) & TRunning) << "the answer's first bits";
    board.sleep_us(230 - static_cast<uint32_t>((board.now_ns() - start) / 1000));
    EXPECT_EQ(rd(board, Status1Reg) & TRunning, 0) << "stopped";
    // The whole answer ends only at 360 us, so a clear RxIRq shows that the timer was stopped by
    // the first bits and not by the end of the frame.
    EXPECT_EQ(rd(board, ComIrqReg) & RxIRq, 0) << "still receiving";
}

// While MFAuthent runs the FIFO is out of reach (BufferOvfl), and TxIRq is
// not set.  With no tag the command waits for ever.
TEST_F(Chip, MfAuthentBlocksTheFifoAndTxIRq)
{
    init_chip(board);
    wr(board, ComIrqReg, 0x7F);
    wr(board, FIFOLevelReg, 0x80);
    // The arguments of MFAuthent in order: authentication command, block address, six key bytes,
    // four UID bytes; 1 + 1 + 6 + 4 = 12.
    for (const uint8_t b : std::vector<uint8_t>{0x60, 0x04, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x04, 0xA1, 0xB2, 0xC3})
        wr(board, FIFODataReg, b);
    wr(board, CommandReg, MFAuthent);
    EXPECT_EQ(rd(board, FIFOLevelReg), 0) << "the command took its 12 bytes";
    // Confirms that BufferOvfl is still clear, so that its appearance after the next write can be
    // put down to that write.
    EXPECT_EQ(rd(board, ErrorReg) & BufferOvfl, 0);
    wr(board, FIFODataReg, 0x55);
    EXPECT_TRUE(rd(board, ErrorReg) & BufferOvfl);
    EXPECT_EQ(rd(board, FIFOLevelReg), 0) << "the write did not reach the FIFO";
    // 20 ms outlasts the timer's run of about 15.5 ms, so TimerIRq must have come while the
    // command itself goes on.
    board.sleep_us(20000);
    const uint8_t irq = rd(board, ComIrqReg);
    EXPECT_TRUE(irq & TimerIRq) << "TAuto started the timer when the request was sent";
    EXPECT_EQ(irq & (TxIRq | IdleIRq), 0);
    EXPECT_EQ(rd(board, CommandReg) & 0x0F, MFAuthent);
    // Writing Idle is what ends the command here; TimerIRq does not stop it.
    wr(board, CommandReg, Idle);
    wr(board, FIFOLevelReg, 0x80);
    wr(board, FIFODataReg, 0x55);
    EXPECT_EQ(rd(board, FIFOLevelReg), 1) << "reached again once the command is stopped";
}

// The bus set up in all but one point as the chip needs it.
struct BusCase {
    const char *name;
    // A plain function pointer, which the rows' lambdas convert to because they capture nothing.
    // Each either leaves out one setup call or runs setup_bus and then spoils a single setting.
    void (*set_up)(SimBoard &);
};

// Not derived from Chip, whose SetUp would prepare the bus before the row could leave something
// out.
class BadBus : public ::testing::TestWithParam<BusCase> {};

TEST_P(BadBus, GivesGarbageUntilSetUpAsTheChipNeeds)
{
    SimBoard b;
    set_board(b);   // a transfer that fails is reported through the board's syslog
    GetParam().set_up(b);
    EXPECT_NE(rd(b, VersionReg), 0x92);
    wr(b, TPrescalerReg, 0x55);
    // Has to undo whatever the row did, including bit order, mode, chip select and the pin
    // function. The prescaler can be read only now, and its reset value 0x00 shows that 0x55 never
    // arrived.
    setup_bus(b);
    EXPECT_EQ(rd(b, VersionReg), 0x92);
    EXPECT_EQ(rd(b, TPrescalerReg), 0x00) << "the write was lost";
}

INSTANTIATE_TEST_SUITE_P(
    Bus, BadBus,
    ::testing::Values(
        BusCase{"init_not_called", [](SimBoard &b) { b.bcm2835().spi_begin(); }},
        BusCase{"spi_begin_not_called", [](SimBoard &b) { b.bcm2835().init(); }},
        BusCase{"lsb_first", [](SimBoard &b) { setup_bus(b); b.bcm2835().spi_setBitOrder(0); }},
        BusCase{"mode_1", [](SimBoard &b) { setup_bus(b); b.bcm2835().spi_setDataMode(1); }},
        BusCase{"chip_select_1", [](SimBoard &b) { setup_bus(b); b.bcm2835().spi_chipSelect(1); }},
        BusCase{"chip_select_active_high",
                [](SimBoard &b) { setup_bus(b); b.bcm2835().spi_setChipSelectPolarity(SPI_CS0, 1); }},
        BusCase{"ce0_taken_as_gpio_output",
                [](SimBoard &b) { setup_bus(b); b.bcm2835().gpio_fsel(8, GPIO_FSEL_OUTP); }}),
    row_name);

// Without a chip nothing drives MISO: every register reads as the line
// floats, all ones or (miso=0) all zeros, whatever was written.
struct FloatingCase {
    const char *name;
    uint8_t floating_miso;
};

class NoChip : public ::testing::TestWithParam<FloatingCase> {};

TEST_P(NoChip, ReadsAsTheLineFloats)
{
    sim::Scenario none;
    none.no_chip = true;
    none.floating_miso = GetParam().floating_miso;
    SimBoard empty(none);
    setup_bus(empty);
    // 0x3E differs from both floating values, so a register that stored the write would be
    // noticed.
    wr(empty, TPrescalerReg, 0x3E);
    for (uint8_t address : {VersionReg, TPrescalerReg, ComIrqReg, FIFOLevelReg})
        EXPECT_EQ(rd(empty, address), GetParam().floating_miso) << "register " << int(address);
}

INSTANTIATE_TEST_SUITE_P(Bus, NoChip,
                         ::testing::Values(FloatingCase{"pulled_up", 0xFF}, FloatingCase{"pulled_down", 0x00}),
                         row_name);

TEST(Bus, LongerFramesChainReadsAndRepeatWrites)
{
    SimBoard b;
    setup_bus(b);
    // The address byte is the register shifted left by one, with 0x80 added for a read. In a write
    // frame the bytes after it all go to that same register, so three bytes enter the FIFO.
    uint8_t write[] = {FIFODataReg << 1, 0x11, 0x22, 0x33};
    b.spi_transfer(write, sizeof write);
    // Each answer arrives one byte after its address, while the next address is being sent, and
    // replaces the buffer's contents. read[0] therefore holds no answer, and the closing 0 only
    // clocks out the last one. The level is fetched before the FIFO read and so is still 3.
    uint8_t read[] = {0x80 | FIFOLevelReg << 1, 0x80 | VersionReg << 1, 0x80 | FIFODataReg << 1, 0};
    b.spi_transfer(read, sizeof read);
    EXPECT_EQ(read[1], 3);
    EXPECT_EQ(read[2], 0x92);
    EXPECT_EQ(read[3], 0x11);
}

TEST(Bus, FailedInitLeavesTheBusDead)
{
    sim::Scenario s;
    s.init_fails = true;
    SimBoard b(s);
    set_board(b);   // a transfer that fails is reported through the board's syslog
    // Starts at 1 so that the 0 checked below can only come from init, which reports failure that
    // way.
    int status = 1;
    EXPECT_NE(capture_stderr([&] { status = b.bcm2835().init(); }), "") << "the library says why";
    EXPECT_EQ(status, 0);
    // Called although init failed, to show that starting SPI afterwards does not bring the bus to
    // life.
    b.bcm2835().spi_begin();
    EXPECT_NE(rd(b, VersionReg), 0x92);
}

// The rows have no name field, so the suite builds its test names from the divider, and PrintTo
// labels the values in messages. Worked times: 250 gives 16 * 250 * 4 = 16000 ns; 25 counts as 24
// and gives 1536 ns; 0 counts as 65536, which uint16_t cannot hold, and gives 4194304 ns.
struct FrameTimeCase {
    friend void PrintTo(const FrameTimeCase &c, std::ostream *os) { *os << "divider " << c.divider; }
    uint16_t divider;
    uint64_t ns;   // one two-byte frame: 16 clocks of 4 ns times the divisor
};

class FrameTime : public ::testing::TestWithParam<FrameTimeCase> {};

TEST_P(FrameTime, FollowsTheClockDivider)
{
    const FrameTimeCase &c = GetParam();
    SimBoard b;
    setup_bus(b);
    b.bcm2835().spi_setClockDivider(c.divider);
    // The divider is reported as it was written, so 25 reads back as 25 even though the frame is
    // timed with 24.
    EXPECT_EQ(b.clock_divider(), c.divider);
    // Exactly one register read lies between the two clock readings; any other bus access here
    // would add its own frame time to the result.
    uint64_t t = b.now_ns();
    rd(b, VersionReg);
    EXPECT_EQ(b.now_ns() - t, c.ns);
}

// An odd divider counts as the even one below; 0 as 65536.
INSTANTIATE_TEST_SUITE_P(Bus, FrameTime,
                         ::testing::Values(FrameTimeCase{250, 16000}, FrameTimeCase{26, 1664},
                                           FrameTimeCase{25, 1536}, FrameTimeCase{0, 16 * 65536 * 4ull}),
                         [](const auto &row) { return "divider_" + std::to_string(row.param.divider); });

} // namespace
