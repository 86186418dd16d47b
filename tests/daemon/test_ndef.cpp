// The NDEF message of a Type 2 tag, as the daemon reads it through the
// simulated reader: the frames it costs, the tag's id and what the commands
// get (TAG_ID, TAG_NDEF_URI, TAG_NDEF_TEXT).

#include "daemon_harness.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::vector<uint8_t> UID7{0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
const std::string KEY7 = "[04a1b2c3d4e5f6]";
const std::string HEX7 = "04a1b2c3d4e5f6";
const std::string HA_ID = "8f3e2c1a-5d7b-4c3e-9a1f-2b6d8e0c4a17";
const std::string HA_URI = "https://www.home-assistant.io/tag/" + HA_ID;
constexpr size_t DATA_START = 16;   // page 4

sim::TagSpec tag_of(sim::Memory memory, const std::string &uri = "", const std::string &text = "")
{
    sim::TagSpec tag = sim::make_tag("t", UID7, memory);
    if (!uri.empty() || !text.empty()) {
        const std::string reason = sim::write_ndef(tag, uri, text);
        EXPECT_EQ(reason, "");
    }
    return tag;
}

// An NTAG213 as shipped (its capability container written), with these
// bytes at the start of its data area.
sim::TagSpec ntag_with_data(const std::vector<uint8_t> &data)
{
    sim::TagSpec tag = tag_of(sim::Memory::ntag213);
    std::copy(data.begin(), data.end(), tag.memory_bytes.begin() + DATA_START);
    return tag;
}

// A message TLV of one short URI record with this prefix code.
std::vector<uint8_t> uri_tlv(uint8_t code, const std::string &rest)
{
    const auto payload = static_cast<uint8_t>(1 + rest.size());
    std::vector<uint8_t> bytes{0x03, static_cast<uint8_t>(4 + payload), 0xD1, 0x01, payload, 'U', code};
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    bytes.push_back(0xFE);
    return bytes;
}

std::vector<uint8_t> joined(std::vector<uint8_t> first, const std::vector<uint8_t> &second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The tag's variables as a command sees them, sorted.
std::string variables(const std::string &id, const std::string &uri, const std::string &text,
                      const std::string &type = "4400")
{
    std::string lines = "TAG_ID=" + id + "\n";
    if (!text.empty())
        lines += "TAG_NDEF_TEXT=" + text + "\n";
    if (!uri.empty())
        lines += "TAG_NDEF_URI=" + uri + "\n";
    return lines + "TAG_TYPE=" + type + "\nTAG_UID=" + HEX7 + "\n";
}

// The pages of the READs in the Observer's log, in order.
std::string read_pages(const std::string &log)
{
    std::istringstream in(log);
    std::string pages;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("READ ", 0) == 0)
            pages += (pages.empty() ? "" : " ") + line.substr(5);
    return pages;
}

struct NdefCase {
    const char *name;
    sim::TagSpec tag;
    std::string expected;   // the tag's variables
    std::string reads;      // the pages read
    std::string leave_at = "";   // the frame before which the tag leaves; empty: it stays
};

const std::string SHORT_SEVERAL(200, 'x');

const NdefCase CASES[] = {
    // Written as Home Assistant's app writes it: the 16 bytes of page 3 on
    // hold the capability container and the start of the message, then
    // READs go on only to the message's end.
    {"home_assistant_uri", tag_of(sim::Memory::ntag213, HA_URI), variables(HA_ID, HA_URI, ""), "3 7 11 15 19"},
    {"home_assistant_uri_with_prefix_https", ntag_with_data(uri_tlv(0x04, "www.home-assistant.io/tag/" + HA_ID)),
     variables(HA_ID, HA_URI, ""), "3 7 11 15 19"},
    {"home_assistant_uri_on_an_ntag216", tag_of(sim::Memory::ntag216, "https://www.home-assistant.io/tag/front_door"),
     variables("front_door", "https://www.home-assistant.io/tag/front_door", ""), "3 7 11"},
    {"home_assistant_id_with_a_dot_is_no_id",
     tag_of(sim::Memory::ntag213, "https://www.home-assistant.io/tag/front.door"),
     variables(HEX7, "https://www.home-assistant.io/tag/front.door", ""), "3 7 11"},
    {"home_assistant_id_of_65_characters_is_no_id",
     tag_of(sim::Memory::ntag213, "https://www.home-assistant.io/tag/" + std::string(65, 'a')),
     variables(HEX7, "https://www.home-assistant.io/tag/" + std::string(65, 'a'), ""), "3 7 11 15 19 23 27"},
    {"uri_tel", tag_of(sim::Memory::ntag213, "tel:+4930123456"), variables(HEX7, "tel:+4930123456", ""), "3 7"},
    {"uri_mailto", tag_of(sim::Memory::ntag215, "mailto:door@example.org"),
     variables(HEX7, "mailto:door@example.org", ""), "3 7"},
    {"uri_urn_nfc", tag_of(sim::Memory::ntag213, "urn:nfc:ext:example.com:door"),
     variables(HEX7, "urn:nfc:ext:example.com:door", ""), "3 7"},
    {"uri_without_prefix", ntag_with_data(uri_tlv(0x00, "geo:52.5,13.4")), variables(HEX7, "geo:52.5,13.4", ""),
     "3 7"},
    // A record not used is passed over unread.
    {"uri_with_reserved_prefix_code", ntag_with_data(uri_tlv(0x24, "example.org")), variables(HEX7, "", ""), "3"},
    {"text", tag_of(sim::Memory::ntag213, "", "Front door"), variables(HEX7, "", "Front door"), "3 7"},
    {"uri_and_text", tag_of(sim::Memory::ntag213, "https://example.org/a", "Lamp"),
     variables(HEX7, "https://example.org/a", "Lamp"), "3 7 11"},
    {"message_over_several_reads", tag_of(sim::Memory::ntag215, "", SHORT_SEVERAL),
     variables(HEX7, "", SHORT_SEVERAL), "3 7 11 15 19 23 27 31 35 39 43 47 51 55"},
    // Lock control, memory control, NULL and a proprietary block first.
    {"tlvs_before_the_message",
     ntag_with_data(joined({0x01, 0x03, 0xA0, 0x0C, 0x34, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFD, 0x02, 0xAA,
                            0xBB},
                           uri_tlv(0x05, "+4930123456"))),
     variables(HEX7, "tel:+4930123456", ""), "3 7 11"},
    {"chunked_record", ntag_with_data({0x03, 0x0A, 0xB1, 0x01, 0x06, 'U', 0x03, 'a', '.', 'o', 'r', 'g', 0xFE}),
     variables(HEX7, "", ""), "3"},
    {"message_past_the_data_area", ntag_with_data(joined({0x03, 0xFF, 0x00, 0x91}, uri_tlv(0x05, "1"))),
     variables(HEX7, "", ""), "3"},
    {"record_past_the_message", ntag_with_data({0x03, 0x07, 0xD1, 0x01, 0x10, 'U', 0x05, '1', '2', 0xFE}),
     variables(HEX7, "", ""), "3"},
    {"text_with_a_control_byte", tag_of(sim::Memory::ntag213, "", "Front\x01" "door"), variables(HEX7, "", ""), "3 7"},
    {"uri_with_del", tag_of(sim::Memory::ntag213, "https://example.org/\x7f", "Lamp"),
     variables(HEX7, "", "Lamp"), "3 7 11"},
    // The CC bytes of a tag never written: one READ, as for every Type 2 tag.
    {"no_capability_container", tag_of(sim::Memory::ultralight), variables(HEX7, "", ""), "3"},
    {"empty_message_as_shipped", tag_of(sim::Memory::ntag213), variables(HEX7, "", ""), "3"},
    {"ultralight_with_a_uri", tag_of(sim::Memory::ultralight, "https://example.org/"),
     variables(HEX7, "https://example.org/", ""), "3 7"},
    // Pulled away before the third READ: handled as a tag without NDEF.
    {"pulled_away_mid_read", tag_of(sim::Memory::ntag213, HA_URI), variables(HEX7, "", ""), "3 7 11", "READ 11"},
    {"classic_is_never_read", tag_of(sim::Memory::classic), variables(HEX7, "", ""), ""},
};

class Ndef : public testing::TestWithParam<NdefCase> {};

// The tag line's command and a hook see the same variables; nothing is
// reported about NDEF, whatever the tag holds.
TEST_P(Ndef, TheCommandsGetWhatTheMessageHoldsAtTheCostOfTheReadsItNeeds)
{
    const NdefCase &c = GetParam();
    TempDir dir;
    DaemonRun run;
    const std::string list = " env | grep '^TAG_' | LC_ALL=C sort > ";
    run.config = base_config() + "GPIO=17\n" + KEY7 + list + dir.file("line") + "\nEVERY_TAG_COMMAND=" + list +
                 dir.file("hook") + "\n";
    run.scenario = scenario_of({{c.tag, 0, -1}}, 1.0);
    for (double at : {0.5, 0.6})
        insert_event(run.scenario, wait_command_at(at));
    run.observe = true;
    if (!c.leave_at.empty())
        run.on_frame = [&c](sim::SimBoard &board, const std::string &frame) {
            if (frame == c.leave_at)
                board.leave("t");
        };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(dir.read("line"), c.expected);
    EXPECT_EQ(dir.read("hook"), c.expected);
    EXPECT_EQ(read_pages(o.result), c.reads) << o.result;
    // All of them while the indicator is high, before the halt.
    const size_t high = o.result.find("gpio 17 1\n");
    ASSERT_NE(high, std::string::npos) << o.result;
    const size_t halt = o.result.find("HLTA\n", high);
    ASSERT_NE(halt, std::string::npos) << o.result;
    EXPECT_EQ(read_pages(o.result.substr(high, halt - high)), c.reads) << o.result;
    EXPECT_EQ(count_lines(o.syslog, "daemon."), count_lines(o.syslog, "daemon.info Found param. ")) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. " + KEY7), 1) << o.syslog;
    EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(Tags, Ndef, testing::ValuesIn(CASES), row_name);

// The hooks of a held and of a removed tag get the id too, from the
// handling the tag had.
TEST(NdefId, TheHeldAndRemovedCommandsGetTheIdOfTheTag)
{
    TempDir dir;
    DaemonRun run;
    const std::string echo = "echo \"$TAG_ID $TAG_NDEF_URI\" > ";
    run.config = base_config() + "TAG_HELD_MS=300\nTAG_HELD_COMMAND=" + echo + dir.file("held") +
                 "\nTAG_REMOVED_COMMAND=" + echo + dir.file("removed") + "\n";
    // Held well before it leaves, gone well before the end.
    run.scenario = scenario_of({{tag_of(sim::Memory::ntag213, HA_URI), 0.1, 1.5}}, 4.0);
    insert_event(run.scenario, wait_file_at(1.4, dir.file("held")));
    insert_event(run.scenario, wait_file_at(3.5, dir.file("removed")));
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(dir.read("held"), HA_ID + " " + HA_URI + "\n");
    EXPECT_EQ(dir.read("removed"), HA_ID + " " + HA_URI + "\n");
}

// The daemon's own variables of these names never reach a command: a tag
// without NDEF has none of them.
TEST(NdefId, TheDaemonsOwnTagVariablesAreNotPassedOn)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + KEY7 + " env | grep '^TAG_' | LC_ALL=C sort > " + dir.file("line") + "\n";
    run.scenario = scenario_of({{tag_of(sim::Memory::ultralight), 0, -1}}, 1.0);
    insert_event(run.scenario, wait_command_at(0.5));
    run.before_start = [] {
        setenv("TAG_ID", "stale", 1);
        setenv("TAG_NDEF_URI", "https://stale.example/", 1);
        setenv("TAG_NDEF_TEXT", "stale", 1);
    };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(dir.read("line"), variables(HEX7, "", ""));
}

} // namespace
