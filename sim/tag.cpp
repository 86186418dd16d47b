#include "tag.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

namespace sim {

namespace {

constexpr uint8_t REQA = 0x26;
constexpr uint8_t WUPA = 0x52;
constexpr uint8_t SEL_CODES[] = {0x93, 0x95, 0x97};
constexpr uint8_t NVB_SELECT = 0x70;
constexpr uint8_t CASCADE_TAG = 0x88;
constexpr uint8_t SAK_CASCADE = 0x04;   // the UID goes on at the next level
constexpr uint8_t SAK_CLASSIC_1K = 0x08;
constexpr uint8_t SAK_ULTRALIGHT = 0x00;
constexpr uint16_t ATQA_CLASSIC = 0x0400;
constexpr uint16_t ATQA_ULTRALIGHT = 0x4400;
// UID size in the first ATQA byte, the high half of the tag type
constexpr uint16_t ATQA_UID_DOUBLE = 0x4000;
constexpr uint16_t ATQA_UID_TRIPLE = 0x8000;
constexpr uint8_t HLTA = 0x50;
constexpr uint8_t READ = 0x30;
constexpr uint8_t COMPATIBILITY_WRITE = 0xA0;   // also the MIFARE Classic WRITE
constexpr uint8_t UL_WRITE = 0xA2;
constexpr uint8_t AUTH_KEY_A = 0x60;   // on a Type 2 tag the same byte is GET_VERSION
constexpr uint8_t GET_VERSION = 0x60;
constexpr uint8_t AUTH_KEY_B = 0x61;
constexpr uint8_t ACK = 0xA;
constexpr uint8_t NAK_INVALID = 0x0;
constexpr uint8_t NAK_NOT_ALLOWED = 0x4;
constexpr size_t SHORT_FRAME_BITS = 7;
constexpr size_t CLN_BITS = 40;
constexpr size_t UL_PAGE = 4;
constexpr size_t CLASSIC_BLOCK = 16;
constexpr size_t UL_DEFAULT_PAGES = 16;
constexpr size_t CLASSIC_DEFAULT_BLOCKS = 64;
constexpr uint8_t UL_INTERNAL = 0x48;
constexpr uint8_t TRAILER_ACCESS[] = {0xff, 0x07, 0x80, 0x69};
constexpr size_t KEY_LEN = 6;

// Type 2 tags: the capability container on page 3 (magic number, version
// 1.0, the data area from page 4 in units of 8 bytes, read and write
// access), and the TLV blocks and record bits of an NDEF message.
constexpr size_t CC_PAGE = 3;
constexpr size_t DATA_PAGE = 4;
constexpr uint8_t CC_MAGIC = 0xE1;
constexpr uint8_t CC_VERSION_1_0 = 0x10;
constexpr uint8_t CC_ULTRALIGHT_AREA = 0x06;   // 48 bytes
constexpr size_t CC_AREA_UNIT = 8;
constexpr uint8_t TLV_NDEF_MESSAGE = 0x03;
constexpr uint8_t TLV_TERMINATOR = 0xFE;
constexpr uint8_t TLV_LONG_LENGTH = 0xFF;
constexpr size_t TLV_SHORT_MAX = 0xFE;
constexpr uint8_t RECORD_MB = 0x80;
constexpr uint8_t RECORD_ME = 0x40;
constexpr uint8_t RECORD_SR = 0x10;
constexpr uint8_t TNF_WELL_KNOWN = 0x01;
constexpr uint8_t TEXT_STATUS_EN = 0x02;   // UTF-8, a language code of two bytes

// An NTAG21x: its pages, its data area (CC2) and the storage size byte of
// its GET_VERSION answer.  Its last five pages hold the dynamic lock bytes,
// CFG0, CFG1, PWD and PACK.
struct NtagModel {
    Memory memory;
    size_t pages;
    uint8_t cc_area;
    uint8_t storage_size;
};

constexpr NtagModel NTAG_MODELS[] = {
    {Memory::ntag213, 45, 0x12, 0x0F},
    {Memory::ntag215, 135, 0x3E, 0x11},
    {Memory::ntag216, 231, 0x6D, 0x13},
};
// GET_VERSION: fixed header, vendor NXP, product NTAG, subtype 50 pF,
// version 1.0; then the storage size, then the protocol (ISO/IEC 14443-3).
constexpr uint8_t NTAG_VERSION_HEAD[] = {0x00, 0x04, 0x04, 0x02, 0x01, 0x00};
constexpr uint8_t NTAG_VERSION_PROTOCOL = 0x03;
// As an NTAG21x leaves the factory: the dynamic lock bytes' last byte, CFG0
// (no mirror, AUTH0 0xFF: no page needs the password) and CFG1.
constexpr uint8_t NTAG_DYNAMIC_LOCK[] = {0x00, 0x00, 0x00, 0xBD};
constexpr uint8_t NTAG_CFG0[] = {0x04, 0x00, 0x00, 0xFF};
constexpr uint8_t NTAG_CFG1[] = {0x00, 0x05, 0x00, 0x00};
constexpr size_t NTAG_CONFIG_PAGES = 5;   // from the dynamic lock bytes on
// An empty NDEF message, as NTAG21x are shipped.
constexpr uint8_t EMPTY_NDEF[] = {TLV_NDEF_MESSAGE, 0x00, TLV_TERMINATOR, 0x00};

// The URI record's prefix codes from 0x01 on; code 0x00 is none.
constexpr const char *URI_PREFIXES[] = {
    "http://www.", "https://www.", "http://", "https://", "tel:", "mailto:", "ftp://anonymous:anonymous@",
    "ftp://ftp.", "ftps://", "sftp://", "smb://", "nfs://", "ftp://", "dav://", "news:", "telnet://", "imap:",
    "rtsp://", "urn:", "pop:", "sip:", "sips:", "tftp:", "btspp://", "btl2cap://", "btgoep://", "tcpobex://",
    "irdaobex://", "file://", "urn:epc:id:", "urn:epc:tag:", "urn:epc:pat:", "urn:epc:raw:", "urn:epc:",
    "urn:nfc:",
};
static_assert(std::size(URI_PREFIXES) == 0x23);

const NtagModel *ntag_model(Memory memory)
{
    for (const NtagModel &m : NTAG_MODELS)
        if (m.memory == memory)
            return &m;
    return nullptr;
}

// ACK and NAK are 4-bit frames without a CRC, unlike data answers, which are whole bytes with one.
Bits nibble(uint8_t code)
{
    return to_bits({code}, 4);
}

uint8_t bcc(const uint8_t *b)
{
    return b[0] ^ b[1] ^ b[2] ^ b[3];
}

// FNV-1a of the tag's name: its random UIDs do not depend on the library's
// hash or on the order tags are added.
uint32_t seed_of(const std::string &name)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : name)
        h = (h ^ c) * 16777619u;
    return h;
}

// Pages 0 to 2 of a Type 2 tag: the UID with its check bytes, the internal
// byte and the lock bytes; the rest zero.
std::vector<uint8_t> type_2_memory(const std::vector<uint8_t> &uid, size_t pages)
{
    std::vector<uint8_t> u(uid);
    u.resize(7, 0);
    std::vector<uint8_t> m(pages * UL_PAGE, 0);
    uint8_t head[] = {u[0], u[1], u[2], static_cast<uint8_t>(CASCADE_TAG ^ u[0] ^ u[1] ^ u[2]),
                      u[3], u[4], u[5], u[6],
                      static_cast<uint8_t>(u[3] ^ u[4] ^ u[5] ^ u[6]), UL_INTERNAL, 0, 0};
    std::copy(std::begin(head), std::end(head), m.begin());
    return m;
}

std::vector<uint8_t> ultralight_memory(const std::vector<uint8_t> &uid)
{
    std::vector<uint8_t> m = type_2_memory(uid, UL_DEFAULT_PAGES);
    // user pages 4..15: each byte its own offset, easy to recognise in a dump
    for (size_t i = 4 * UL_PAGE; i < m.size(); i++)
        m[i] = static_cast<uint8_t>(i);
    return m;
}

// Page 3 of a Type 2 tag whose data area is area units of 8 bytes: NDEF
// version 1.0, read and write access.
void put_capability_container(std::vector<uint8_t> &memory, uint8_t area)
{
    const uint8_t cc[] = {CC_MAGIC, CC_VERSION_1_0, area, 0x00};
    std::copy(std::begin(cc), std::end(cc), memory.begin() + CC_PAGE * UL_PAGE);
}

std::vector<uint8_t> ntag_memory(const std::vector<uint8_t> &uid, const NtagModel &model)
{
    std::vector<uint8_t> m = type_2_memory(uid, model.pages);
    put_capability_container(m, model.cc_area);
    std::copy(std::begin(EMPTY_NDEF), std::end(EMPTY_NDEF), m.begin() + DATA_PAGE * UL_PAGE);
    auto config = m.begin() + (model.pages - NTAG_CONFIG_PAGES) * UL_PAGE;
    std::copy(std::begin(NTAG_DYNAMIC_LOCK), std::end(NTAG_DYNAMIC_LOCK), config);
    std::copy(std::begin(NTAG_CFG0), std::end(NTAG_CFG0), config + UL_PAGE);
    std::copy(std::begin(NTAG_CFG1), std::end(NTAG_CFG1), config + 2 * UL_PAGE);
    return m;
}

// One NDEF record, short when its payload fits a byte.
void append_record(std::vector<uint8_t> &message, uint8_t type, const std::vector<uint8_t> &payload)
{
    const bool short_record = payload.size() <= 0xFF;
    message.push_back(static_cast<uint8_t>(TNF_WELL_KNOWN | (short_record ? RECORD_SR : 0)));
    message.push_back(1);   // type length
    if (short_record) {
        message.push_back(static_cast<uint8_t>(payload.size()));
    } else {
        for (int shift = 24; shift >= 0; shift -= 8)
            message.push_back(static_cast<uint8_t>(payload.size() >> shift));
    }
    message.push_back(type);
    message.insert(message.end(), payload.begin(), payload.end());
}

// The URI's payload: the code of the longest prefix it begins with, then the rest.
std::vector<uint8_t> uri_payload(const std::string &uri)
{
    size_t code = 0, prefix = 0;
    for (size_t i = 0; i < std::size(URI_PREFIXES); i++) {
        const size_t length = std::strlen(URI_PREFIXES[i]);
        if (length > prefix && uri.compare(0, length, URI_PREFIXES[i]) == 0) {
            code = i + 1;
            prefix = length;
        }
    }
    std::vector<uint8_t> payload{static_cast<uint8_t>(code)};
    payload.insert(payload.end(), uri.begin() + static_cast<std::ptrdiff_t>(prefix), uri.end());
    return payload;
}

} // namespace

std::string write_ndef(TagSpec &tag, const std::string &uri, const std::string &text)
{
    if (!type_2(tag.memory))
        return "NDEF needs a Type 2 tag's memory (ultralight, ntag213, ntag215 or ntag216)";
    const NtagModel *model = ntag_model(tag.memory);
    const uint8_t area = model != nullptr ? model->cc_area : CC_ULTRALIGHT_AREA;
    std::vector<uint8_t> message;
    std::vector<size_t> headers;   // where each record begins
    if (!uri.empty()) {
        headers.push_back(message.size());
        append_record(message, 'U', uri_payload(uri));
    }
    if (!text.empty()) {
        std::vector<uint8_t> payload{TEXT_STATUS_EN, 'e', 'n'};
        payload.insert(payload.end(), text.begin(), text.end());
        headers.push_back(message.size());
        append_record(message, 'T', payload);
    }
    if (!headers.empty()) {
        message[headers.front()] |= RECORD_MB;
        message[headers.back()] |= RECORD_ME;
    }
    std::vector<uint8_t> tlv;
    tlv.reserve(message.size() + 5);
    tlv.push_back(TLV_NDEF_MESSAGE);
    if (message.size() <= TLV_SHORT_MAX) {
        tlv.push_back(static_cast<uint8_t>(message.size()));
    } else {
        tlv.push_back(TLV_LONG_LENGTH);
        tlv.push_back(static_cast<uint8_t>(message.size() >> 8));
        tlv.push_back(static_cast<uint8_t>(message.size() & 0xFF));
    }
    tlv.insert(tlv.end(), message.begin(), message.end());
    tlv.push_back(TLV_TERMINATOR);
    const size_t data_end = DATA_PAGE * UL_PAGE + area * CC_AREA_UNIT;
    if (tlv.size() > area * CC_AREA_UNIT || tag.memory_bytes.size() < data_end)
        return "the NDEF message does not fit the tag's data area of " + std::to_string(area * CC_AREA_UNIT) +
               " bytes";
    put_capability_container(tag.memory_bytes, area);
    std::copy(tlv.begin(), tlv.end(), tag.memory_bytes.begin() + DATA_PAGE * UL_PAGE);
    return "";
}

// Blocks 0 to 127 form sectors 0 to 31 and larger ones follow: block 127 is in sector 31, blocks
// 128 to 143 in sector 32, block 144 in sector 33.
int classic_sector(unsigned block)
{
    return block < 128 ? static_cast<int>(block / 4) : static_cast<int>(32 + (block - 128) / 16);
}

bool classic_trailer(unsigned block)
{
    return block < 128 ? block % 4 == 3 : block % 16 == 15;
}

// A trailer is key A in bytes 0 to 5, access bytes in 6 to 9 and key B in 10 to 15. The access
// bytes are left as they are, so this also works on memory that already has contents. The block
// count comes from the memory's size, and an incomplete last block is ignored.
void set_classic_key(TagSpec &tag)
{
    for (unsigned b = 0; b < tag.memory_bytes.size() / CLASSIC_BLOCK; b++) {
        if (!classic_trailer(b))
            continue;
        auto t = tag.memory_bytes.begin() + b * CLASSIC_BLOCK;
        std::copy(tag.key.begin(), tag.key.end(), t);
        std::copy(tag.key.begin(), tag.key.end(), t + KEY_LEN + sizeof TRAILER_ACCESS);
    }
}

// Block 0 is the UID, a BCC for 4-byte UIDs only, the SAK and the ATQA: 8 bytes for a 4-byte UID,
// 13 for a 10-byte one, so it fits in 16. Both keys are still zero here; set_classic_key() fills
// them in afterwards.
static std::vector<uint8_t> classic_memory(const TagSpec &tag)
{
    std::vector<uint8_t> m(CLASSIC_DEFAULT_BLOCKS * CLASSIC_BLOCK, 0);
    std::vector<uint8_t> block0(tag.uid);
    if (tag.uid.size() == 4)
        block0.push_back(bcc(tag.uid.data()));
    block0.push_back(tag.sak);
    block0.push_back(static_cast<uint8_t>(tag.atqa >> 8));
    block0.push_back(static_cast<uint8_t>(tag.atqa & 0xff));
    std::copy(block0.begin(), block0.end(), m.begin());
    for (unsigned b = 0; b < CLASSIC_DEFAULT_BLOCKS; b++)
        if (classic_trailer(b))
            std::copy(std::begin(TRAILER_ACCESS), std::end(TRAILER_ACCESS), m.begin() + b * CLASSIC_BLOCK + KEY_LEN);
    return m;
}

uint16_t default_atqa(Memory memory, size_t uid_length)
{
    if (type_2(memory))
        return ATQA_ULTRALIGHT;
    return ATQA_CLASSIC | (uid_length == 10 ? ATQA_UID_TRIPLE : uid_length == 7 ? ATQA_UID_DOUBLE : 0);
}

uint8_t default_sak(Memory memory)
{
    return type_2(memory) ? SAK_ULTRALIGHT : SAK_CLASSIC_1K;
}

void set_default_memory(TagSpec &tag)
{
    if (const NtagModel *model = ntag_model(tag.memory)) {
        tag.memory_bytes = ntag_memory(tag.uid, *model);
    } else if (tag.memory == Memory::ultralight) {
        tag.memory_bytes = ultralight_memory(tag.uid);
    } else {
        tag.memory_bytes = classic_memory(tag);
        set_classic_key(tag);
    }
}

TagSpec make_tag(std::string name, std::vector<uint8_t> uid, Memory memory)
{
    TagSpec tag;
    tag.name = std::move(name);
    tag.uid = std::move(uid);
    tag.memory = memory;
    // ATQA and SAK must be set before the memory, because classic_memory() copies them into block
    // 0.
    tag.atqa = default_atqa(memory, tag.uid.size());
    tag.sak = default_sak(memory);
    set_default_memory(tag);
    return tag;
}

Tag::Tag(const TagSpec &profile) : profile_(profile), memory_(profile.memory_bytes), random_(seed_of(profile.name))
{
    set_levels();
}

// UID CLn and BCC of each cascade level from the UID.
void Tag::set_levels()
{
    const std::vector<uint8_t> &u = profile_.uid;
    size_t count = u.size() == 4 ? 1 : u.size() == 7 ? 2 : 3;
    size_t next = 0;
    levels_.clear();
    for (size_t l = 0; l < count; l++) {
        Level level{};
        size_t i = 0;
        if (l + 1 < count)
            level[i++] = CASCADE_TAG;
        while (i < 4)
            level[i++] = next < u.size() ? u[next++] : 0;
        level[4] = bcc(level.data());
        if (profile_.bad_bcc_level == static_cast<int>(l + 1))
            level[4] ^= 0xff;
        levels_.push_back(level);
    }
}

void Tag::new_random_uid()
{
    profile_.uid = {RANDOM_UID0};
    for (int i = 0; i < 3; i++)
        profile_.uid.push_back(static_cast<uint8_t>(random_()));
    set_levels();
}

bool Tag::starred() const
{
    return state_ == State::ready_star || state_ == State::active_star;
}

bool Tag::active() const
{
    return state_ == State::active || state_ == State::active_star;
}

void Tag::power(bool on, uint64_t now_ns)
{
    if (on && state_ == State::power_off) {
        if (profile_.random_uid)
            new_random_uid();
        state_ = State::idle;
        awake_ns_ = now_ns + static_cast<uint64_t>(profile_.powerup_us) * 1000u;
    } else if (!on) {
        state_ = State::power_off;
    }
    level_ = 0;
    write_address_ = -1;
    auth_sector_ = -1;
    authenticated_ = false;
}

// A frame the tag has no use for in its state: back to IDLE, or to HALT when
// it was woken from HALT.
Bits Tag::unexpected()
{
    // starred() reads the old state, so it has to be asked before the state is replaced.
    state_ = starred() ? State::halt : State::idle;
    level_ = 0;
    write_address_ = -1;
    auth_sector_ = -1;
    authenticated_ = false;
    return {};
}

Bits Tag::receive(const Bits &frame, bool crypto, uint64_t start_ns)
{
    if (state_ == State::power_off || start_ns < awake_ns_ || frame.empty())
        return {};
    // enciphered frames mean nothing to a tag that has not authenticated,
    // and clear ones nothing to a tag that has
    if (crypto != authenticated_)
        return state_ == State::idle || state_ == State::halt ? Bits{} : unexpected();
    std::vector<uint8_t> bytes = to_bytes(frame);
    if (frame.size() == SHORT_FRAME_BITS) {
        bool wake = (bytes[0] == REQA && state_ == State::idle) ||
                    (bytes[0] == WUPA && (state_ == State::idle || state_ == State::halt));
        if (wake) {
            if (state_ == State::halt && profile_.random_uid)
                new_random_uid();
            state_ = state_ == State::halt ? State::ready_star : State::ready;
            level_ = 0;
            return to_bits({static_cast<uint8_t>(profile_.atqa >> 8), static_cast<uint8_t>(profile_.atqa & 0xff)});
        }
        return state_ == State::idle || state_ == State::halt ? Bits{} : unexpected();
    }
    switch (state_) {
    case State::ready:
    case State::ready_star:
        return ready_frame(bytes, frame.size());
    case State::active:
    case State::active_star:
        if (frame.size() % 8 != 0)
            return unexpected();
        return active_frame(bytes);
    default:
        return {};
    }
}

Bits Tag::ready_frame(const std::vector<uint8_t> &bytes, size_t nbits)
{
    if (nbits < 16 || bytes[0] != SEL_CODES[level_])
        return unexpected();
    const Level &level = levels_[level_];
    uint8_t nvb = bytes[1];
    // A full SELECT is SEL, NVB, 4 UID bytes, BCC and 2 CRC bytes: 9 bytes, or 72 bits.
    if (nvb == NVB_SELECT && nbits == 72) {
        if (!crc_ok(bytes))
            return {};
        if (!std::equal(level.begin(), level.end(), bytes.begin() + 2))
            return unexpected();
        bool last = level_ + 1 == levels_.size();
        bool mute = profile_.mute_select_level == static_cast<int>(level_ + 1);
        // The state moves on even when the answer is muted below, so the reader sees silence from
        // a tag that did accept the SELECT.
        if (last)
            state_ = state_ == State::ready_star ? State::active_star : State::active;
        else
            level_++;
        if (mute)
            return {};
        return to_bits(with_crc({last ? profile_.sak : SAK_CASCADE}));
    }
    // NVB counts the whole bytes sent, SEL and NVB included, in its high half and the extra bits
    // in its low half. NVB 0x34 means 28 bits, 12 of them UID; if they match, the tag answers with
    // the other 28 of its 40. With 0x20 nothing is known yet and all 40 are sent. The upper limit
    // leaves at least one bit to answer.
    size_t whole = nvb >> 4, extra = nvb & 0x0f;
    if (whole < 2 || extra > 7 || whole * 8 + extra >= 16 + CLN_BITS)
        return unexpected();
    size_t known = whole * 8 + extra - 16;
    if (nbits != 16 + known)
        return unexpected();
    Bits mine = to_bits(std::vector<uint8_t>(level.begin(), level.end()));
    Bits sent = to_bits(bytes, nbits);
    if (!std::equal(mine.begin(), mine.begin() + known, sent.begin() + 16))
        return {};   // not this tag: it stays READY and keeps quiet
    return Bits(mine.begin() + known, mine.end());
}

Bits Tag::active_frame(const std::vector<uint8_t> &bytes)
{
    if (write_address_ >= 0)
        return write_data(bytes);
    if (!crc_ok(bytes))
        return {};
    size_t len = bytes.size() - 2;
    uint8_t cmd = bytes[0];
    if (cmd == HLTA && len == 2 && bytes[1] == 0) {
        unexpected();
        state_ = State::halt;
        return {};
    }
    if (cmd == READ && len == 2)
        return read(bytes[1]);
    if (cmd == COMPATIBILITY_WRITE && len == 2)
        return write_request(bytes[1]);
    if (cmd == UL_WRITE && len == 6 && type_2(profile_.memory))
        return write_page(bytes[1], &bytes[2]);
    if (cmd == GET_VERSION && len == 1 && ntag_model(profile_.memory) != nullptr)
        return version();
    return unexpected();
}

size_t Tag::units() const
{
    return memory_.size() / unit_size();
}

size_t Tag::unit_size() const
{
    return type_2(profile_.memory) ? UL_PAGE : CLASSIC_BLOCK;
}

Bits Tag::read(uint8_t address)
{
    if (address >= units() || profile_.nak_page == address)
        return nibble(NAK_INVALID);
    std::vector<uint8_t> data;
    if (type_2(profile_.memory)) {
        for (size_t i = 0; i < 16; i++)
            data.push_back(memory_[(address * UL_PAGE + i) % memory_.size()]);
    } else {
        if (!authenticated_ || classic_sector(address) != auth_sector_)
            return nibble(NAK_NOT_ALLOWED);
        data.assign(memory_.begin() + address * CLASSIC_BLOCK, memory_.begin() + (address + 1) * CLASSIC_BLOCK);
        if (classic_trailer(address))
            std::fill(data.begin(), data.begin() + KEY_LEN, 0);   // key A never reads back
    }
    data = with_crc(data);
    if (profile_.crc_error_page == address)
        data[16] ^= 0xff;
    return to_bits(data);
}

// Pages 0 and 1 (UID) and block 0 (manufacturer data) are read-only.
bool Tag::writable(uint8_t address) const
{
    if (address >= units())
        return false;
    if (type_2(profile_.memory))
        return address >= 2;
    return address != 0 && authenticated_ && classic_sector(address) == auth_sector_;
}

Bits Tag::write_request(uint8_t address)
{
    if (!writable(address))
        return nibble(NAK_INVALID);
    // Checked and remembered here; the data comes in the next frame, which active_frame() hands to
    // write_data().
    write_address_ = address;
    return nibble(ACK);
}

Bits Tag::write_data(const std::vector<uint8_t> &bytes)
{
    uint8_t address = static_cast<uint8_t>(write_address_);
    write_address_ = -1;
    if (bytes.size() != CLASSIC_BLOCK + 2)
        return nibble(NAK_INVALID);
    if (!crc_ok(bytes))
        return {};
    if (type_2(profile_.memory))
        return write_page(address, bytes.data());   // only the first 4 bytes reach the page
    std::copy(bytes.begin(), bytes.begin() + CLASSIC_BLOCK, memory_.begin() + address * CLASSIC_BLOCK);
    return nibble(ACK);
}

// Lock bytes (page 2, bytes 2 and 3) and the OTP page 3 only ever gain bits.
Bits Tag::write_page(uint8_t page, const uint8_t *data)
{
    // UL_WRITE arrives here without write_request(), so the page is checked again; this also keeps
    // the pointer below inside memory_.
    if (!writable(page))
        return nibble(NAK_INVALID);
    uint8_t *p = &memory_[page * UL_PAGE];
    for (size_t i = 0; i < UL_PAGE; i++) {
        // A page 3 byte holding 01 and written with 02 becomes 03. Bytes 0 and 1 of page 2 are
        // skipped, yet the write is acknowledged.
        if (page == 3 || (page == 2 && i >= 2))
            p[i] |= data[i];
        else if (page != 2)
            p[i] = data[i];
    }
    return nibble(ACK);
}

Bits Tag::version()
{
    std::vector<uint8_t> answer(std::begin(NTAG_VERSION_HEAD), std::end(NTAG_VERSION_HEAD));
    answer.push_back(ntag_model(profile_.memory)->storage_size);
    answer.push_back(NTAG_VERSION_PROTOCOL);
    return to_bits(with_crc(answer));
}

bool Tag::auth_request(uint8_t command, uint8_t block)
{
    if (!active() || profile_.memory != Memory::classic || (command != AUTH_KEY_A && command != AUTH_KEY_B) ||
        block >= units()) {
        // A tag that is off must not reach unexpected(), which would make it IDLE without a field;
        // idle and halted tags just ignore the request.
        if (state_ != State::power_off && state_ != State::idle && state_ != State::halt)
            unexpected();
        return false;
    }
    // The sector is noted now but opens only when auth_answer() succeeds. An earlier
    // authentication ends here, so moving to another sector takes both steps again.
    auth_sector_ = classic_sector(block);
    authenticated_ = false;
    return true;
}

// Needs a preceding auth_request(); key must point to as many bytes as the profile's key has, uid4
// to 4. On failure the tag leaves ACTIVE, and the reader has to wake and select it again before
// another try.
bool Tag::auth_answer(const uint8_t *key, const uint8_t *uid4)
{
    if (auth_sector_ < 0 || !active())
        return false;
    bool ok = std::equal(profile_.key.begin(), profile_.key.end(), key) && std::equal(uid4, uid4 + 4, profile_.uid.begin());
    if (!ok) {
        unexpected();
        return false;
    }
    // From here receive() accepts only enciphered frames; a clear one resets the tag.
    authenticated_ = true;
    return true;
}

} // namespace sim
