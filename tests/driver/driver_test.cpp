/*
 * Decodes recorded SPI frames into register accesses and computes, without the driver, the frames
 * that an exchange should contain, so that tests can compare the two. The log from accesses feeds
 * writes_of here and the command reconstruction elsewhere; crc_a serves both on_air and
 * select_frames. In the fixture, SetUp attaches the board and runs InitRc522 before a test puts
 * tags into the field.
 */
#include "driver_test.h"

std::vector<RegisterAccess> accesses(const std::vector<sim::SpiFrame> &frames)
{
    std::vector<RegisterAccess> log;
    for (const sim::SpiFrame &f : frames) {
        EXPECT_EQ(f.mosi.size(), 2u);
        EXPECT_EQ(f.miso.size(), 2u);
        // The expectations above do not end the function, so a frame of another size has to be
        // skipped before its bytes are indexed.
        if (f.mosi.size() != 2 || f.miso.size() != 2)
            continue;
        const bool read = f.mosi[0] & SpiRead;
        EXPECT_EQ(f.mosi[0] & 0x01, 0) << "bit 0 of the address byte is always 0";
        if (read) {
            EXPECT_EQ(f.mosi[1], 0x00) << "a read sends 0x00 after the address";
        }
        // The register number travels shifted left by one: address bits 0x12 mean register 0x09.
        log.push_back({read, static_cast<uint8_t>((f.mosi[0] & SpiAddressMask) >> 1),
                       read ? f.miso[1] : f.mosi[1]});
    }
    return log;
}

std::vector<RegisterWrite> writes_of(const std::vector<RegisterAccess> &log)
{
    std::vector<RegisterWrite> writes;
    for (const RegisterAccess &a : log)
        if (!a.read)
            writes.push_back({a.address, a.value});
    return writes;
}

const std::vector<RegisterWrite> reset_configuration = {
    {TModeReg, 0x8D}, {TPrescalerReg, 0x3E}, {TReloadRegL, 0x1E}, {TReloadRegH, 0x00},
    {TxASKReg, 0x40}, {ModeReg, 0x3D},       {RxThresholdReg, 0x84}, {RFCfgReg, 0x68},
    {GsNReg, 0xFF},   {CWGsPReg, 0x2F},
};

std::vector<uint8_t> bytes_of(const uint8_t *data, size_t length)
{
    return std::vector<uint8_t>(data, data + length);
}

std::vector<uint8_t> crc_a(const std::vector<uint8_t> &data)
{
    uint16_t crc = 0x6363;
    for (uint8_t byte : data) {
        uint8_t b = byte ^ static_cast<uint8_t>(crc & 0xFF);
        b ^= static_cast<uint8_t>(b << 4);
        crc = static_cast<uint16_t>((crc >> 8) ^ (b << 8) ^ (b << 3) ^ (b >> 4));
    }
    // Low byte first, the order of transmission; empty data gives the preset, 63 63.
    return {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
}

std::vector<uint8_t> on_air(const SentFrame &frame)
{
    std::vector<uint8_t> bytes = frame.bytes;
    if (frame.chip_crc) {
        const std::vector<uint8_t> crc = crc_a(bytes);
        bytes.insert(bytes.end(), crc.begin(), crc.end());
    }
    return bytes;
}

std::vector<std::vector<uint8_t>> select_frames(const std::vector<uint8_t> &uid)
{
    std::vector<std::vector<uint8_t>> frames;
    for (size_t next = 0, level = 0; next < uid.size(); level++) {
        std::vector<uint8_t> frame = {SEL_CODES[level], PICC_NVB_SELECT};
        // More than four bytes left means another level follows, so this one carries the cascade
        // tag and three UID bytes. Seven bytes split as 3 + 4, ten as 3 + 3 + 4; other sizes above
        // four would run past the end of uid.
        if (uid.size() - next > 4)
            frame.push_back(PICC_CT);
        while (frame.size() < 6)
            frame.push_back(uid[next++]);
        frame.push_back(frame[2] ^ frame[3] ^ frame[4] ^ frame[5]);
        const std::vector<uint8_t> crc = crc_a(frame);
        frame.insert(frame.end(), crc.begin(), crc.end());
        frames.push_back(frame);
    }
    return frames;
}

void SimTest::SetUp()
{
    set_board(sim);
    setup_bus(sim);
    InitRc522();
}

void SimTest::enter(const std::string &name)
{
    enter_powered(sim, name);
}

void SimTest::put(const sim::TagSpec &tag)
{
    sim.add_tag(tag);
    enter(tag.name);
}

void SimTest::select(const sim::TagSpec &tag)
{
    put(tag);
    uint16_t type = 0;
    uint8_t serial[10];
    uint8_t length = 0;
    ASSERT_EQ(find_tag(&type), PCD_OK);
    ASSERT_EQ(select_tag_sn(serial, &length), PCD_OK);
}
