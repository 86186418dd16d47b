// Reading, writing and authenticating on a selected tag.
#include "driver_test.h"
#include "row_name.h"

#include <algorithm>
#include <numeric>

namespace {

// Seven bytes take two cascade levels: the cascade tag with 04 A1 B2, then C3 D4 E5 F6.
const std::vector<uint8_t> uid7 = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};

using Block = SimTest;

// An empty memory keeps the contents that make_tag gave the tag.
sim::TagSpec ultralight(std::vector<uint8_t> memory = {})
{
    auto tag = sim::make_tag("t", uid7);
    if (!memory.empty())
        tag.memory_bytes = memory;
    return tag;
}

// Each byte holds its own offset, so the data read shows where the read began. Offsets above 255
// would wrap to 0.
std::vector<uint8_t> counting(size_t n)
{
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

std::string repeated(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

struct TextCase {
    const char *name;
    std::vector<uint8_t> memory;
    uint8_t page;
    std::string text;
};

class PageText : public Block, public ::testing::WithParamInterface<TextCase> {};

// Reads one page through read_tag_str and checks both the text handed back and the single frame
// that went out for it.
TEST_P(PageText, HexOfSixteenBytes)
{
    const TextCase &c = GetParam();
    select(ultralight(c.memory));
    char text[40];
    // The filler makes a write beyond the terminator visible: 32 hex digits take indexes 0 to 31,
    // the terminator 32, and index 33 must still be x.
    std::fill(std::begin(text), std::end(text), 'x');
    PcdStatus status = PCD_ERROR;
    const auto sent = transmitted(traffic([&] { status = read_tag_str(c.page, text); }));
    EXPECT_EQ(status, PCD_OK);
    EXPECT_STREQ(text, c.text.c_str());
    EXPECT_EQ(text[33], 'x') << "33 bytes with the terminator";
    ASSERT_EQ(sent.size(), 1u);
    std::vector<uint8_t> read = {PICC_READ, c.page};
    const auto crc = crc_a(read);
    read.insert(read.end(), crc.begin(), crc.end());
    // Compared with the raw FIFO bytes rather than through on_air, so the CRC_A must have been
    // written by the driver, not added by the chip.
    EXPECT_EQ(sent[0].bytes, read);
}

// A page is four bytes and a read returns sixteen, so page 4 starts at offset 16 and its text at
// 10, ending with 1f.
INSTANTIATE_TEST_SUITE_P(
    Pages, PageText,
    ::testing::Values(TextCase{"counting", counting(64), 0, "000102030405060708090a0b0c0d0e0f"},
                      TextCase{"page_4", counting(64), 4, "101112131415161718191a1b1c1d1e1f"},
                      TextCase{"all_ab", std::vector<uint8_t>(64, 0xAB), 2, repeated("ab", 16)}),
    row_name);

// What goes wrong on a read, and what the caller gets.
struct ReadFault {
    const char *name;
    // Sets the fault on the tag before it enters the field. A plain function pointer, so the
    // lambdas in the table cannot capture anything.
    void (*arrange)(sim::TagSpec &tag);
    bool leaves;  // the tag leaves the field before the read
    PcdStatus status;
    const char *text;
    // Whether PcdRead fills the caller's buffer even though it fails, as it does on a CRC error.
    bool data_written;
};

class ReadFaults : public Block, public ::testing::WithParamInterface<ReadFault> {};

// Runs the same faulty read twice, first through PcdRead for the status and the buffer, then
// through read_tag_str for the text.
TEST_P(ReadFaults, StatusTextAndData)
{
    const ReadFault &c = GetParam();
    auto tag = ultralight(counting(64));
    c.arrange(tag);
    select(tag);
    // The tag goes only after it was selected, so it is the read that gets no answer and not the
    // selection.
    if (c.leaves)
        sim.leave("t");

    uint8_t data[18];
    // The memory counts from 0x00 to 0x3F, so 0xEE cannot be mistaken for tag data.
    std::fill(std::begin(data), std::end(data), 0xEE);
    PcdStatus status = PCD_OK;
    const auto sent = sent_frames(traffic([&] { status = PcdRead(4, data); }));
    EXPECT_EQ(status, c.status);
    // One CRC_A for the frame, one over the answer, whatever came back.
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](auto &f) { return f.command == PCD_CALCCRC; }), 2);
    const auto memory = counting(64);
    if (c.data_written) {
        // Page 4 covers offsets 16 to 31 of the memory.
        EXPECT_EQ(bytes_of(data, 16), std::vector(memory.begin() + 16, memory.begin() + 32));
    } else {
        EXPECT_EQ(bytes_of(data, 18), std::vector<uint8_t>(18, 0xEE));
    }

    char text[40];
    // On failure the caller's buffer receives a message in place of the hex digits, and the status
    // stays that of the read.
    EXPECT_EQ(read_tag_str(4, text), c.status);
    EXPECT_STREQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReadFaults,
    ::testing::Values(ReadFault{"nak", [](sim::TagSpec &tag) { tag.nak_page = 4; }, false, PCD_ERROR, "Unknown error",
                                false},
                      ReadFault{"crc", [](sim::TagSpec &tag) { tag.crc_error_page = 4; }, false, PCD_CRC_ERROR,
                                "CRC Error", true},
                      ReadFault{"gone", [](sim::TagSpec &) {}, true, PCD_ERROR, "Unknown error", false}),
    row_name);

// A write takes two frames, the command with the page number and then the sixteen data bytes, each
// closed by its own CRC_A.
TEST_F(Block, WriteThenReadBack)
{
    select(ultralight(counting(64)));
    std::vector<uint8_t> data(16);
    // Values 0xA0 to 0xAF do not occur in the counting memory, so every changed byte stands out.
    std::iota(data.begin(), data.end(), 0xA0);
    PcdStatus status = PCD_ERROR;
    const auto sent = transmitted(traffic([&] { status = PcdWrite(5, data.data()); }));
    EXPECT_EQ(status, PCD_OK);
    ASSERT_EQ(sent.size(), 2u);
    std::vector<uint8_t> first = {PICC_WRITE, 5};
    auto crc = crc_a(first);
    first.insert(first.end(), crc.begin(), crc.end());
    EXPECT_EQ(sent[0].bytes, first);
    std::vector<uint8_t> second = data;
    crc = crc_a(second);
    second.insert(second.end(), crc.begin(), crc.end());
    EXPECT_EQ(sent[1].bytes, second);

    // An Ultralight page holds four bytes: the first four of the sixteen.
    uint8_t back[18];
    // Reading from page 4 also shows the neighbours of page 5: offsets 16 to 19 stay, 20 to 23
    // become A0 to A3, and 24 to 31 stay.
    ASSERT_EQ(PcdRead(4, back), PCD_OK);
    std::vector<uint8_t> expected = counting(64);
    std::copy(data.begin(), data.begin() + 4, expected.begin() + 20);
    EXPECT_EQ(bytes_of(back, 16), std::vector(expected.begin() + 16, expected.begin() + 32));
}

// Page 0xF0 would begin at offset 960 of a 64-byte memory.
TEST_F(Block, WriteRefusedAtTheFirstStep)
{
    auto tag = ultralight(counting(64));
    select(tag);
    const std::vector<uint8_t> data(16, 0x5A);
    PcdStatus status = PCD_OK;
    // Beyond the tag's memory: no ACK, and the data is never sent.
    const auto sent = transmitted(traffic([&] { status = PcdWrite(0xF0, data.data()); }));
    EXPECT_EQ(status, PCD_ERROR);
    EXPECT_EQ(sent.size(), 1u);
}

class Authentication : public Block, public ::testing::WithParamInterface<bool> {};

// Runs once with the tag's key and once with a key that differs in one bit, and checks the status,
// the chip's encryption bit and the bytes handed over.
TEST_P(Authentication, NeedsTheTagsKey)
{
    const bool right = GetParam();
    auto tag = sim::make_tag("c", {0x04, 0xA1, 0xB2, 0xC3}, sim::Memory::classic);
    tag.key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};
    select(tag);
    std::array<uint8_t, 6> key = tag.key;
    if (!right)
        key[5] ^= 0x01;
    const uint8_t uid[4] = {0x04, 0xA1, 0xB2, 0xC3};
    PcdStatus status = PCD_ERROR;
    const auto log = traffic([&] { status = PcdAuthState(PICC_AUTHENT1A, 4, key.data(), uid); });
    EXPECT_EQ(status, right ? PCD_OK : PCD_ERROR);
    // The status returned must agree with the chip's own state: MFCrypto1On is set only after a
    // successful authentication.
    EXPECT_EQ((ReadRawRC(Status2Reg) & MFCrypto1On) != 0, right);

    // Handed to the chip whole, with MFAuthent's enables and no StartSend.
    const auto sent = sent_frames(log);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, PCD_AUTHENT);
    std::vector<uint8_t> frame = {PICC_AUTHENT1A, 4};
    // Command, block, six key bytes and four UID bytes make twelve, with no CRC_A behind them.
    frame.insert(frame.end(), key.begin(), key.end());
    frame.insert(frame.end(), uid, uid + 4);
    EXPECT_EQ(sent[0].bytes, frame);
    // The interrupt enables have to be the very first access of the call, ahead of the FIFO and
    // the command.
    EXPECT_EQ(log[0].address, ComIEnReg);
    EXPECT_EQ(log[0].value, IRqInv | IdleIEn | ErrIEn);
    for (const RegisterAccess &a : log) {
        if (!a.read && a.address == BitFramingReg) {
            EXPECT_EQ(a.value & StartSend, 0);
        }
    }

    // SELECT ends the encryption: what follows goes out in the clear again.
    PcdSelect(PICC_SEL_CL1, uid);
    EXPECT_EQ(ReadRawRC(Status2Reg) & MFCrypto1On, 0);
    // Leaving the field and entering again powers the tag up afresh, so that it answers a request
    // whatever state the authentication left it in.
    sim.leave("c");
    enter("c");
    uint16_t type = 0;
    EXPECT_EQ(find_tag(&type), PCD_OK);
}

INSTANTIATE_TEST_SUITE_P(Keys, Authentication, ::testing::Values(true, false),
                         [](const auto &row) { return row.param ? "right_key" : "wrong_key"; });

} // namespace
