// The NDEF parser on memories of its own: the capability container, the TLV
// blocks, the records and the filters, the READs each costs, and Home
// Assistant's tag id.

#include "ndef.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A Type 2 tag's memory that notes the pages read and fails the READ of
// one page; READ rolls over at the end of the memory as on a tag.
class Memory final : public Type2Memory {
public:
    Memory(std::vector<uint8_t> bytes, int failing_page) : bytes_(std::move(bytes)), failing_page_(failing_page) {}

    bool read(uint8_t page, uint8_t *data) override
    {
        pages_ += (pages_.empty() ? "" : " ") + std::to_string(page);
        if (page == failing_page_ || size_t{page} * 4 >= bytes_.size())
            return false;
        for (size_t i = 0; i < 16; i++)
            data[i] = bytes_[(page * 4u + i) % bytes_.size()];
        return true;
    }

    const std::string &pages() const { return pages_; }

private:
    std::vector<uint8_t> bytes_;
    int failing_page_;
    std::string pages_;
};

using Bytes = std::vector<uint8_t>;

Bytes text_bytes(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Pages 0 to 2, the capability container of a data area of cc2 × 8 bytes,
// then the data area: data, zeros after it.
Bytes tag_memory(const Bytes &data, uint8_t cc2 = 0x12, uint8_t cc0 = 0xE1, uint8_t cc1 = 0x10)
{
    Bytes memory(16 + cc2 * 8u + 4 * 5, 0);
    memory[12] = cc0;
    memory[13] = cc1;
    memory[14] = cc2;
    std::copy(data.begin(), data.end(), memory.begin() + 16);
    return memory;
}

// One record: a short one unless long is asked for.
Bytes record(uint8_t flags, const std::string &type, const Bytes &payload, bool long_record = false)
{
    Bytes r{static_cast<uint8_t>(flags | (long_record ? 0 : 0x10)), static_cast<uint8_t>(type.size())};
    if (long_record) {
        const auto n = static_cast<uint32_t>(payload.size());
        r = r + Bytes{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                      static_cast<uint8_t>(n)};
    } else {
        r.push_back(static_cast<uint8_t>(payload.size()));
    }
    return r + text_bytes(type) + payload;
}

constexpr uint8_t ONLY = 0xC1;    // MB, ME, well-known
constexpr uint8_t FIRST = 0x81;   // MB, well-known
constexpr uint8_t MIDDLE = 0x01;
constexpr uint8_t LAST = 0x41;    // ME, well-known

Bytes uri(uint8_t code, const std::string &rest)
{
    return Bytes{code} + text_bytes(rest);
}

Bytes text(const std::string &language, const std::string &words, uint8_t utf16 = 0)
{
    return Bytes{static_cast<uint8_t>(utf16 | language.size())} + text_bytes(language) + text_bytes(words);
}

// The message TLV, its length in one byte or three, and the terminator.
Bytes message(const Bytes &records, bool long_length = false)
{
    Bytes tlv{0x03};
    if (long_length || records.size() > 0xFE)
        tlv = tlv + Bytes{0xFF, static_cast<uint8_t>(records.size() >> 8), static_cast<uint8_t>(records.size())};
    else
        tlv.push_back(static_cast<uint8_t>(records.size()));
    return tlv + records + Bytes{0xFE};
}

struct ParseCase {
    const char *name;
    Bytes memory;
    std::string uri;
    std::string text;
    std::string pages;      // the READs, in order
    int failing_page = -1;
};

const std::string S255(255 - 8, 's');   // after "https://"

const ParseCase CASES[] = {
    {"uri_https", tag_memory(message(record(ONLY, "U", uri(0x04, "example.org/x")))), "https://example.org/x", "", "3 7"},
    {"every_prefix_code_written_out_0x07",
     tag_memory(message(record(ONLY, "U", uri(0x07, "ftp.example.org")))),
     "ftp://anonymous:anonymous@ftp.example.org", "", "3 7"},
    {"prefix_code_0x1d_file", tag_memory(message(record(ONLY, "U", uri(0x1D, "/etc")))), "file:///etc", "", "3"},
    {"prefix_code_0x23_last", tag_memory(message(record(ONLY, "U", uri(0x23, "x")))), "urn:nfc:x", "", "3"},
    {"prefix_code_0x24_reserved", tag_memory(message(record(ONLY, "U", uri(0x24, "x")))), "", "", "3"},
    {"text_after_its_language", tag_memory(message(record(ONLY, "T", text("de-CH", "Haustür")))), "", "Haustür",
     "3 7"},
    {"utf16_text_passed_over_for_the_next",
     tag_memory(message(record(FIRST, "T", text("en", "ab", 0x80)) + record(LAST, "T", text("en", "Door")))), "",
     "Door", "3 7"},
    {"the_first_uri_and_the_first_text_only",
     tag_memory(message(record(FIRST, "T", text("en", "One")) + record(MIDDLE, "U", uri(0x03, "a.org")) +
                        record(MIDDLE, "T", text("en", "Two")) + record(LAST, "U", uri(0x03, "b.org")))),
     "http://a.org", "One", "3 7"},
    // Both found: the records after them are never read.
    {"reading_stops_once_both_are_found",
     tag_memory(message(record(FIRST, "U", uri(0x03, "a.org")) + record(MIDDLE, "T", text("en", "One")) +
                        record(LAST, "T", text("en", std::string(100, 'x'))))),
     "http://a.org", "One", "3 7"},
    {"an_unused_first_uri_is_not_replaced_by_a_later_one",
     tag_memory(message(record(FIRST, "U", uri(0x03, "a\x01.org")) + record(LAST, "U", uri(0x03, "b.org")))), "", "",
     "3 7"},
    {"other_records_skipped_unread",
     tag_memory(message(record(0x92, "text/plain", Bytes(60, 'm')) + record(LAST, "U", uri(0x05, "123")))),
     "tel:123", "", "3 22"},
    {"record_with_an_id", tag_memory(message(Bytes{0xD9, 0x01, 0x02, 0x01, 'U', 'i', 0x05, '1'})), "tel:1", "", "3"},
    {"long_record", tag_memory(message(record(ONLY, "U", uri(0x05, "12"), true))), "tel:12", "", "3"},
    {"long_tlv_length", tag_memory(message(record(ONLY, "U", uri(0x05, "12")), true)), "tel:12", "", "3"},
    {"uri_of_255_bytes", tag_memory(message(record(ONLY, "U", uri(0x04, S255))), 0x3E), "https://" + S255, "",
     "3 7 11 15 19 23 27 31 35 39 43 47 51 55 59 63 67"},
    // Too long: its bytes are not even read.
    {"uri_of_256_bytes_unused", tag_memory(message(record(ONLY, "U", uri(0x04, S255 + "s"))), 0x3E), "", "", "3"},
    {"text_with_a_line_feed_unused", tag_memory(message(record(ONLY, "T", text("en", "a\nb")))), "", "", "3"},
    {"text_with_del_unused", tag_memory(message(record(ONLY, "T", text("en", "a\x7f")))), "", "", "3"},
    {"empty_uri_is_none", tag_memory(message(record(ONLY, "U", uri(0x00, "")))), "", "", "3"},
    {"language_longer_than_the_payload", tag_memory(message(Bytes{0xD1, 0x01, 0x02, 'T', 0x05, 'e'})), "", "", "3"},
    {"chunked_record_spoils_all",
     tag_memory(message(record(FIRST, "U", uri(0x03, "a.org")) + record(0x21, "T", text("en", "x")) +
                        record(LAST, "T", text("en", "y")))),
     "", "", "3 7"},
    {"payload_past_the_message", tag_memory(Bytes{0x03, 0x06, 0xD1, 0x01, 0x09, 'U', 0x05, '1', 0xFE}), "", "", "3"},
    {"type_past_the_message", tag_memory(Bytes{0x03, 0x03, 0xD1, 0x05, 0x00, 0xFE}), "", "", "3"},
    {"message_past_the_data_area", tag_memory(message(record(ONLY, "U", uri(0x05, std::string(40, '1')))), 0x05), "",
     "", "3"},
    {"message_to_the_end_of_the_data_area", tag_memory(message(record(ONLY, "U", uri(0x05, std::string(33, '1')))), 0x05),
     "tel:" + std::string(33, '1'), "", "3 7 11"},
    {"tlvs_before", tag_memory(Bytes{0x00, 0x01, 0x03, 1, 2, 3, 0x02, 0x03, 1, 2, 3, 0xFD, 0x01, 9} +
                               message(record(ONLY, "U", uri(0x05, "1")))),
     "tel:1", "", "3 7"},
    {"terminator_before_a_message", tag_memory(Bytes{0xFE} + message(record(ONLY, "U", uri(0x05, "1")))), "", "", "3"},
    {"empty_message", tag_memory(Bytes{0x03, 0x00, 0xFE}), "", "", "3"},
    {"tlv_length_past_the_data_area", tag_memory(Bytes{0x01, 0xFF, 0x10, 0x00}), "", "", "3"},
    {"no_magic", tag_memory(message(record(ONLY, "U", uri(0x05, "1"))), 0x12, 0xE2), "", "", "3"},
    {"major_version_2", tag_memory(message(record(ONLY, "U", uri(0x05, "1"))), 0x12, 0xE1, 0x20), "", "", "3"},
    {"minor_version_1_1", tag_memory(message(record(ONLY, "U", uri(0x05, "1"))), 0x12, 0xE1, 0x11), "tel:1", "", "3"},
    {"capability_container_unread", tag_memory(message(record(ONLY, "U", uri(0x05, "1")))), "", "", "3", 3},
    {"a_failed_read_mid_message",
     tag_memory(message(record(FIRST, "U", uri(0x03, "a.org")) + record(LAST, "T", text("en", std::string(30, 't'))))),
     "", "", "3 7 11", 11},
};

class NdefParse : public testing::TestWithParam<ParseCase> {};

TEST_P(NdefParse, GivesTheFirstUriAndTextReadingOnlyWhatTheyNeed)
{
    const ParseCase &c = GetParam();
    Memory memory(c.memory, c.failing_page);
    NdefTexts found;
    std::strcpy(found.uri, "stale");
    read_ndef(memory, found);
    EXPECT_EQ(found.uri, c.uri);
    EXPECT_EQ(found.text, c.text);
    EXPECT_EQ(memory.pages(), c.pages);
}

INSTANTIATE_TEST_SUITE_P(Messages, NdefParse, testing::ValuesIn(CASES), row_name);

// Page addresses are one byte: a data area that the capability container
// makes larger than that is read no further than page 255.
TEST(NdefParse, NoPageBeyondTheLastAddressIsRead)
{
    Bytes memory(256 * 4, 0);
    memory[12] = 0xE1;
    memory[13] = 0x10;
    memory[14] = 0xFF;   // 2040 bytes
    // NULL blocks to the end of the addressable pages.
    Memory tag(memory, -1);
    NdefTexts found;
    read_ndef(tag, found);
    EXPECT_EQ(found.uri, std::string());
    const std::string &pages = tag.pages();
    EXPECT_EQ(pages.substr(pages.rfind(' ') + 1), "255") << pages;
}

struct IdCase {
    const char *name;
    const char *uri;
    const char *id;   // nullptr: none
};

const std::string ID64(64, 'Z');
const std::string URI64 = "https://www.home-assistant.io/tag/" + ID64;
const std::string URI65 = URI64 + "Z";

const IdCase ID_CASES[] = {
    {"uuid", "https://www.home-assistant.io/tag/8f3e2c1a-5d7b-4c3e-9a1f-2b6d8e0c4a17",
     "8f3e2c1a-5d7b-4c3e-9a1f-2b6d8e0c4a17"},
    {"letters_digits_dash_underscore", "https://www.home-assistant.io/tag/aZ09-_", "aZ09-_"},
    {"one_character", "https://www.home-assistant.io/tag/x", "x"},
    {"sixty_four_characters", URI64.c_str(), ID64.c_str()},
    {"sixty_five_characters", URI65.c_str(), nullptr},
    {"empty", "https://www.home-assistant.io/tag/", nullptr},
    {"a_slash", "https://www.home-assistant.io/tag/a/b", nullptr},
    {"a_query", "https://www.home-assistant.io/tag/a?b", nullptr},
    {"a_space", "https://www.home-assistant.io/tag/a b", nullptr},
    {"http", "http://www.home-assistant.io/tag/abc", nullptr},
    {"another_host", "https://home-assistant.io/tag/abc", nullptr},
    {"upper_case_host", "https://www.Home-Assistant.io/tag/abc", nullptr},
    {"no_uri", "", nullptr},
};

class HomeAssistantId : public testing::TestWithParam<IdCase> {};

TEST_P(HomeAssistantId, OnlyFromItsTagUri)
{
    const IdCase &c = GetParam();
    char id[TAG_ID_MAX + 1];
    std::strcpy(id, "untouched");
    EXPECT_EQ(home_assistant_tag_id(c.uri, id), c.id != nullptr);
    EXPECT_STREQ(id, c.id != nullptr ? c.id : "untouched");
}

INSTANTIATE_TEST_SUITE_P(Uris, HomeAssistantId, testing::ValuesIn(ID_CASES), row_name);

} // namespace
