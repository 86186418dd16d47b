// NDEF on NFC Forum Type 2 tags (the MIFARE Ultralight and NTAG family): the
// capability container, the TLV blocks of the data area, the records of the
// NDEF message, and what the daemon takes from them: the first well-known
// URI record and the first well-known Text record, and the tag id that Home
// Assistant's tag URI carries.  Pure: the tag's memory comes in through a
// reader of 16-byte windows, as READ gives them; nothing here touches the
// reader chip, allocates or reports.
#pragma once

#include <cstddef>
#include <cstdint>

// A longer URI or text is not used.
inline constexpr size_t NDEF_TEXT_MAX = 255;
// Home Assistant's tag id: 1 to this many letters, digits, '-' and '_'.
inline constexpr size_t TAG_ID_MAX = 64;
inline constexpr char HOME_ASSISTANT_TAG_URI[] = "https://www.home-assistant.io/tag/";

// What a tag's NDEF message gave; an empty text stands for none.
struct NdefTexts {
    char uri[NDEF_TEXT_MAX + 1] = "";    // the URI with its prefix written out
    char text[NDEF_TEXT_MAX + 1] = "";   // UTF-8, without the language code
};

// A Type 2 tag's memory as READ gives it: the 16 bytes from a page on.
class Type2Memory {
public:
    // False when the READ failed (no answer, a NAK, a wrong CRC_A).
    virtual bool read(uint8_t page, uint8_t *data) = 0;

protected:
    ~Type2Memory() = default;
};

// Reads the capability container (page 3) and, when it announces NDEF, the
// data area from page 4 on, only as far as the first URI and the first text
// need and never past the data area.  found is left empty when the tag has
// no NDEF, when a READ fails and when the message is malformed (a chunked
// record, a length past the message or the data area).
void read_ndef(Type2Memory &memory, NdefTexts &found);

// The id of a URI "https://www.home-assistant.io/tag/ID" into id (room for
// TAG_ID_MAX + 1 bytes); false, with id untouched, for any other URI.
bool home_assistant_tag_id(const char *uri, char *id);
