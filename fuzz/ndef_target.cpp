// The NDEF parser on a Type 2 tag's memory from the fuzz input: any
// capability container, TLV blocks, record lengths and flags, texts of any
// bytes, and a READ that fails.  Nothing may crash or touch memory outside a
// buffer, and what comes out keeps the parser's promises: the reading only
// moves on, never past the data area or page 255; a URI or text of at most
// 255 bytes with no control byte and no DEL; an id only from Home
// Assistant's tag URI.

#include "ndef.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t PAGE_BYTES = 4;
constexpr size_t READ_BYTES = 16;
constexpr unsigned CC_PAGE = 3;

// The input from byte 1 on is the memory from page 0, READ rolling over at
// its end; byte 0 names a page whose READ fails (255: none fails, as page
// 255 is beyond every memory here but one of 1 KiB).
class FuzzMemory final : public Type2Memory {
public:
    FuzzMemory(const uint8_t *bytes, size_t size, uint8_t failing) : bytes_(bytes), size_(size), failing_(failing) {}

    bool read(uint8_t page, uint8_t *data) override
    {
        // The first READ is the capability container's; later ones move on.
        if ((reads_ == 0 && page != CC_PAGE) || (reads_ > 0 && page <= last_page_))
            std::abort();
        // Never past the data area the capability container gives, and
        // nothing after a READ that failed.
        if (reads_ > 0 && ((page - 4u) * PAGE_BYTES >= data_area_ || failed_))
            std::abort();
        if (reads_ == 0 && size_ > 0)
            data_area_ = bytes_[(CC_PAGE * PAGE_BYTES + 2) % size_] * 8u;
        ++reads_;
        last_page_ = page;
        failed_ = page == failing_ || size_ == 0;
        if (failed_)
            return false;
        for (size_t i = 0; i < READ_BYTES; i++)
            data[i] = bytes_[(page * PAGE_BYTES + i) % size_];
        return true;
    }

private:
    const uint8_t *bytes_;
    size_t size_;
    uint8_t failing_;
    unsigned reads_ = 0;
    unsigned last_page_ = 0;
    size_t data_area_ = 0;
    bool failed_ = false;
};

void check_text(const char *text)
{
    const size_t length = strnlen(text, NDEF_TEXT_MAX + 1);
    if (length > NDEF_TEXT_MAX)
        std::abort();
    for (size_t i = 0; i < length; i++) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FuzzMemory memory(data + 1, size - 1, data[0]);
    NdefTexts found;
    read_ndef(memory, found);
    check_text(found.uri);
    check_text(found.text);
    char id[TAG_ID_MAX + 1] = "";
    if (home_assistant_tag_id(found.uri, id) &&
        (std::strncmp(found.uri, HOME_ASSISTANT_TAG_URI, sizeof HOME_ASSISTANT_TAG_URI - 1) != 0 ||
         std::strcmp(found.uri + sizeof HOME_ASSISTANT_TAG_URI - 1, id) != 0))
        std::abort();
    return 0;
}
