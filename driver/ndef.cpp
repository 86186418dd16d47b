#include "ndef.h"

#include <cstring>

namespace {

constexpr uint8_t CC_PAGE = 3;
constexpr uint8_t DATA_PAGE = 4;
constexpr size_t PAGE_BYTES = 4;
constexpr size_t READ_BYTES = 16;
// Page addresses are one byte: data past the last page cannot be read.
constexpr size_t DATA_REACHABLE = (256 - DATA_PAGE) * PAGE_BYTES;

// Capability container: the magic number, the major version in the high
// half of CC1, the data area in units of 8 bytes.
constexpr uint8_t CC_MAGIC = 0xE1;
constexpr uint8_t CC_MAJOR_VERSION = 1;
constexpr size_t CC_AREA_UNIT = 8;

constexpr uint8_t TLV_NULL = 0x00;
constexpr uint8_t TLV_NDEF_MESSAGE = 0x03;
constexpr uint8_t TLV_TERMINATOR = 0xFE;
constexpr uint8_t TLV_LONG_LENGTH = 0xFF;   // two bytes of length follow, big-endian

constexpr uint8_t RECORD_ME = 0x40;
constexpr uint8_t RECORD_CF = 0x20;
constexpr uint8_t RECORD_SR = 0x10;
constexpr uint8_t RECORD_IL = 0x08;
constexpr uint8_t RECORD_TNF = 0x07;
constexpr uint8_t TNF_WELL_KNOWN = 0x01;
constexpr uint8_t TYPE_URI = 'U';
constexpr uint8_t TYPE_TEXT = 'T';
constexpr uint8_t TEXT_UTF16 = 0x80;
constexpr uint8_t TEXT_LANGUAGE_LENGTH = 0x3F;

// The URI record's prefix codes, 0x00 to 0x23; higher ones are reserved.
constexpr const char *URI_PREFIXES[] = {
    "",            "http://www.",  "https://www.", "http://",      "https://",    "tel:",
    "mailto:",     "ftp://anonymous:anonymous@",   "ftp://ftp.",   "ftps://",     "sftp://",
    "smb://",      "nfs://",       "ftp://",       "dav://",       "news:",       "telnet://",
    "imap:",       "rtsp://",      "urn:",         "pop:",         "sip:",        "sips:",
    "tftp:",       "btspp://",     "btl2cap://",   "btgoep://",    "tcpobex://",  "irdaobex://",
    "file://",     "urn:epc:id:",  "urn:epc:tag:", "urn:epc:pat:", "urn:epc:raw:", "urn:epc:",
    "urn:nfc:",
};
static_assert(sizeof URI_PREFIXES / sizeof URI_PREFIXES[0] == 0x24);

// The data area behind the capability container, through a window of the
// last READ: bytes already read cost no frame, and the READ of page 3 brings
// the first 12 bytes of the data area with the capability container.
class DataArea {
public:
    explicit DataArea(Type2Memory &memory) : memory_(memory) {}

    // READs page 3: whether the capability container announces NDEF.
    bool open()
    {
        if (!fill(CC_PAGE))
            return false;
        if (window_[0] != CC_MAGIC || window_[1] >> 4 != CC_MAJOR_VERSION)
            return false;
        size_ = window_[2] * CC_AREA_UNIT;
        if (size_ > DATA_REACHABLE)
            size_ = DATA_REACHABLE;
        return true;
    }

    // The byte at this offset of the data area; false past its end or when
    // its READ fails.
    bool byte(size_t offset, uint8_t &value)
    {
        if (offset >= size_)
            return false;
        const size_t address = DATA_PAGE * PAGE_BYTES + offset;
        const size_t start = window_page_ * PAGE_BYTES;
        if (address < start || address >= start + READ_BYTES) {
            if (!fill(static_cast<uint8_t>(address / PAGE_BYTES)))
                return false;
            return byte(offset, value);
        }
        value = window_[address - start];
        return true;
    }

    size_t size() const { return size_; }

private:
    bool fill(uint8_t page)
    {
        window_page_ = page;
        if (memory_.read(page, window_))
            return true;
        size_ = 0;   // nothing more is read after a failed READ
        return false;
    }

    Type2Memory &memory_;
    uint8_t window_[READ_BYTES] = {};
    size_t window_page_ = 0;
    size_t size_ = 0;
};

// Consecutive bytes of the data area from a start up to an end (the
// message's, or the data area's).
class Cursor {
public:
    Cursor(DataArea &area, size_t at, size_t end) : area_(area), at_(at), end_(end) {}

    size_t at() const { return at_; }
    size_t left() const { return end_ - at_; }
    bool at_end() const { return at_ == end_; }

    bool take(uint8_t &value)
    {
        if (at_ == end_ || !area_.byte(at_, value))
            return false;
        ++at_;
        return true;
    }

    // A big-endian number of count bytes.
    bool take_number(size_t count, uint32_t &value)
    {
        value = 0;
        for (size_t i = 0; i < count; i++) {
            uint8_t b;
            if (!take(b))
                return false;
            value = value << 8 | b;
        }
        return true;
    }

    // Moves on by count bytes without reading them; false past the end.
    bool skip(size_t count)
    {
        if (count > left())
            return false;
        at_ += count;
        return true;
    }

private:
    DataArea &area_;
    size_t at_;
    size_t end_;
};

// A text the daemon can hand on: no control byte, no DEL.
bool printable(uint8_t byte)
{
    return byte >= 0x20 && byte != 0x7F;
}

// Appends count bytes at the cursor to text, which holds length bytes.
// false when a READ fails; usable false when the result is not to be used
// (too long, or a byte that is not printable); then it is left empty.
bool append(Cursor &cursor, size_t count, char *text, size_t length, bool &usable)
{
    usable = length + count <= NDEF_TEXT_MAX && length + count > 0;
    if (!usable) {
        text[0] = '\0';
        return cursor.skip(count);
    }
    for (size_t i = 0; i < count; i++) {
        uint8_t b;
        if (!cursor.take(b))
            return false;
        usable = usable && printable(b);
        text[length + i] = static_cast<char>(b);
    }
    text[usable ? length + count : 0] = '\0';
    return true;
}

// A URI record's payload: the prefix code, then the rest of the URI.
bool read_uri(Cursor &payload, size_t length, char *uri)
{
    uint8_t code;
    if (length == 0)
        return true;
    if (!payload.take(code))
        return false;
    if (code >= sizeof URI_PREFIXES / sizeof URI_PREFIXES[0])
        return payload.skip(length - 1);
    const size_t prefix = std::strlen(URI_PREFIXES[code]);
    std::memcpy(uri, URI_PREFIXES[code], prefix);
    bool usable;
    return append(payload, length - 1, uri, prefix, usable);
}

// A Text record's payload: the status byte, the language code, the text.
// decided false for UTF-16 text, which is passed over for a later record.
bool read_text(Cursor &payload, size_t length, char *text, bool &decided)
{
    uint8_t status;
    decided = true;
    if (length == 0)
        return true;
    if (!payload.take(status))
        return false;
    const size_t language = status & TEXT_LANGUAGE_LENGTH;
    if ((status & TEXT_UTF16) != 0 || language > length - 1) {
        decided = (status & TEXT_UTF16) == 0;
        return payload.skip(length - 1);
    }
    bool usable;
    return payload.skip(language) && append(payload, length - 1 - language, text, 0, usable);
}

// The records of the message until the first URI and the first text are
// decided or the message ends; false for a malformed message or a failed READ.
bool read_records(Cursor message, NdefTexts &found)
{
    bool uri_decided = false;
    bool text_decided = false;
    while (!message.at_end() && !(uri_decided && text_decided)) {
        uint8_t header, type_length, id_length = 0, type = 0;
        uint32_t payload_length;
        if (!message.take(header) || (header & RECORD_CF) != 0 || !message.take(type_length) ||
            !message.take_number((header & RECORD_SR) != 0 ? 1 : 4, payload_length) ||
            ((header & RECORD_IL) != 0 && !message.take(id_length)))
            return false;
        if (size_t{type_length} + id_length > message.left() ||
            payload_length > message.left() - type_length - id_length)
            return false;
        const bool well_known = (header & RECORD_TNF) == TNF_WELL_KNOWN && type_length == 1;
        if (well_known && !message.take(type))
            return false;
        if (!message.skip(well_known ? id_length : size_t{type_length} + id_length))
            return false;
        Cursor payload = message;
        if (well_known && type == TYPE_URI && !uri_decided) {
            uri_decided = true;
            if (!read_uri(payload, payload_length, found.uri))
                return false;
        } else if (well_known && type == TYPE_TEXT && !text_decided) {
            if (!read_text(payload, payload_length, found.text, text_decided))
                return false;
        }
        if (!message.skip(payload_length))
            return false;
        if ((header & RECORD_ME) != 0)
            break;
    }
    return true;
}

// The TLV blocks of the data area up to the NDEF message; false when there
// is none, the data area ends first, or a READ fails.
bool find_message(DataArea &area, size_t &start, size_t &length)
{
    Cursor tlv(area, 0, area.size());
    for (;;) {
        uint8_t type, short_length;
        if (!tlv.take(type) || type == TLV_TERMINATOR)
            return false;
        if (type == TLV_NULL)
            continue;
        uint32_t value_length;
        if (!tlv.take(short_length))
            return false;
        value_length = short_length;
        if (short_length == TLV_LONG_LENGTH && !tlv.take_number(2, value_length))
            return false;
        if (type == TLV_NDEF_MESSAGE) {
            start = tlv.at();
            length = value_length;
            return length > 0;
        }
        // Lock and memory control, proprietary and any other block.
        if (!tlv.skip(value_length))
            return false;
    }
}

} // namespace

void read_ndef(Type2Memory &memory, NdefTexts &found)
{
    found = NdefTexts{};
    DataArea area(memory);
    size_t start = 0;
    size_t length = 0;
    if (!area.open() || !find_message(area, start, length))
        return;
    // A message that runs past the data area is not one.
    if (length > area.size() - start)
        return;
    if (!read_records(Cursor(area, start, start + length), found))
        found = NdefTexts{};
}

bool home_assistant_tag_id(const char *uri, char *id)
{
    const size_t prefix = sizeof HOME_ASSISTANT_TAG_URI - 1;
    if (std::strncmp(uri, HOME_ASSISTANT_TAG_URI, prefix) != 0)
        return false;
    const char *rest = uri + prefix;
    const size_t length = std::strlen(rest);
    if (length == 0 || length > TAG_ID_MAX)
        return false;
    for (const char *c = rest; *c != '\0'; ++c) {
        const bool allowed = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                             *c == '-' || *c == '_';
        if (!allowed)
            return false;
    }
    std::memcpy(id, rest, length + 1);
    return true;
}
