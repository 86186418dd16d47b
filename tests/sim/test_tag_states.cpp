// One tag's ISO/IEC 14443-3 type A states, frame by frame, and what a tag of
// each memory type answers unless its scenario says otherwise.
#include "row_name.h"
#include "sim_board.h"
#include "sim_setup.h"
#include "tag.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using sim::Bits;
using sim::Memory;
using sim::Tag;
using State = sim::Tag::State;
using Bytes = std::vector<uint8_t>;

namespace {

// REQA and WUPA go out as short frames of 7 bits, the others as whole bytes with a CRC.
constexpr uint8_t REQA = 0x26, WUPA = 0x52, HLTA = 0x50, READ = 0x30, RATS = 0xE0;
// Indexed by cascade level counted from 0, so SEL[1] is the code for level 2.
constexpr uint8_t SEL[] = {0x93, 0x95, 0x97};
// The high digit of NVB counts the whole bytes sent, SEL and NVB included: 2 means no UID bytes
// yet, 7 adds the four bytes of CLn and the BCC. CT in front of a CLn says that more of the UID
// follows, and the SAK bit 04 says the same from the tag's side.
constexpr uint8_t NVB_ANTICOLL = 0x20, NVB_SELECT = 0x70, CT = 0x88, SAK_CASCADE = 0x04;

const Bytes UID4 = {0x04, 0xA1, 0xB2, 0xC3};
const Bytes UID7 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// Differs from UID4 in its last byte only, so a tag that compared fewer than all four bytes would
// wrongly answer to it.
const Bytes OTHER4 = {0x04, 0xA1, 0xB2, 0xC4};

// UID CLn and BCC of each cascade level.
std::vector<Bytes> levels_of(const Bytes &uid)
{
    // Expects a UID of 4, 7 or 10 bytes; with another length the loop would read past its end.
    // UID7 gives 88 04 11 22 with BCC BF, then 33 44 55 66 with BCC 44.
    std::vector<Bytes> levels;
    size_t next = 0;
    while (next < uid.size()) {
        // Exactly four bytes left fill a level by themselves. With more left, CT takes the first
        // place and only three UID bytes fit.
        const bool last = uid.size() - next == 4;
        Bytes cln;
        if (!last)
            cln.push_back(CT);
        while (cln.size() < 4)
            cln.push_back(uid[next++]);
        // The BCC covers CT as well, since it is the XOR of the four bytes as sent.
        cln.push_back(cln[0] ^ cln[1] ^ cln[2] ^ cln[3]);
        levels.push_back(cln);
    }
    return levels;
}

// What the reader sends, in the tag's terms.
enum class Frame { reqa, wupa, anticoll, select_level_1, select_level_2, select_other, hlta, read, rats };

Bits bits_of(Frame f, const Bytes &uid)
{
    // Builds a full SELECT for one level, counted from 0. The level must exist in the UID:
    // select_level_2 is only for UIDs of 7 bytes or more, as a 4-byte one has no second entry in
    // levels_of.
    auto select = [&](size_t level, const Bytes &of) {
        Bytes frame{SEL[level], NVB_SELECT};
        const Bytes cln = levels_of(of)[level];
        frame.insert(frame.end(), cln.begin(), cln.end());
        return sim::to_bits(sim::with_crc(frame));
    };
    switch (f) {
    case Frame::reqa: return sim::to_bits({REQA}, 7);
    case Frame::wupa: return sim::to_bits({WUPA}, 7);
    case Frame::anticoll: return sim::to_bits({SEL[0], NVB_ANTICOLL});
    case Frame::select_level_1: return select(0, uid);
    case Frame::select_level_2: return select(1, uid);
    // Goes out with the code of level 1 whatever level the tag has reached, and ignores the uid
    // passed in.
    case Frame::select_other: return select(0, OTHER4);
    case Frame::hlta: return sim::to_bits(sim::with_crc({HLTA, 0x00}));
    case Frame::read: return sim::to_bits(sim::with_crc({READ, 0x00}));
    case Frame::rats: return sim::to_bits(sim::with_crc({RATS, 0x50}));
    }
    return {};
}

// What the tag answers to the last frame of a row.
enum class Answer { none, atqa, cln, sak_cascade, sak_complete, block };

// The same state gives the same literal each time, so reach can compare the returned pointers, and
// a failure prints a readable name instead of a number.
const char *state_name(State s)
{
    switch (s) {
    case State::power_off: return "POWER-OFF";
    case State::idle: return "IDLE";
    case State::ready: return "READY";
    case State::active: return "ACTIVE";
    case State::halt: return "HALT";
    case State::ready_star: return "READY*";
    case State::active_star: return "ACTIVE*";
    }
    return "?";
}

struct StateCase {
    const char *name;
    Bytes uid;
    State from;                 // reached the way the daemon's reader gets there
    std::vector<Frame> frames;  // then these, in order
    Answer answer;              // to the last of them
    // The state after the last frame. It matters most in rows without an answer, where silence
    // alone wouldn't tell HALT from IDLE.
    State to;
};

class TagStates : public ::testing::TestWithParam<StateCase> {
protected:
    // An Ultralight, which reads without authentication, powered up at once.
    void SetUp() override
    {
        sim::TagSpec described = sim::make_tag("t", GetParam().uid);
        // Set before the Tag is made from the description, so that no start-up delay stands
        // between power-up and the first frame of a row.
        described.powerup_us = 0;
        tag = std::make_unique<Tag>(described);
        tag->power(true, 0);
    }

    // The UID of the row goes into each frame, though only the SELECTs of the tag's own UID make
    // use of it.
    Bits send(Frame f) { return tag->receive(bits_of(f, GetParam().uid), false, 0); }

    // Covers UIDs of 4 and 7 bytes, the sizes in the rows; a 10-byte UID would need a third SELECT
    // here.
    void select_every_level()
    {
        send(Frame::select_level_1);
        if (GetParam().uid.size() == 7)
            send(Frame::select_level_2);
    }

    // Each state is reached through the one before it, starting from the freshly powered tag. For
    // ACTIVE* that makes REQA, SELECT, HLTA, WUPA and SELECT again, so it must be called before
    // any other frame is sent.
    void reach(State s)
    {
        switch (s) {
        case State::idle: break;
        case State::ready: send(Frame::reqa); break;
        case State::active: reach(State::ready); select_every_level(); break;
        case State::halt: reach(State::active); send(Frame::hlta); break;
        case State::ready_star: reach(State::halt); send(Frame::wupa); break;
        case State::active_star: reach(State::ready_star); select_every_level(); break;
        // Nothing to send: SetUp has powered the tag already, so a row that starts from power_off
        // would fail the check below.
        case State::power_off: break;
        }
        // Runs at each step of the recursion, so a wrong turn is reported for the first state that
        // was missed and not just for the last.
        ASSERT_EQ(state_name(tag->state()), state_name(s)) << "on the way";
    }

    // Takes the answers from the tag's own profile, so the rows name only the kind of answer and
    // hold for any UID. Must be called once the tag exists.
    Bits expected(Answer a)
    {
        const sim::TagSpec &p = tag->profile();
        switch (a) {
        case Answer::none: return {};
        // High byte first and without a CRC: 0x4400 goes out as 44 00.
        case Answer::atqa: return sim::to_bits({static_cast<uint8_t>(p.atqa >> 8), static_cast<uint8_t>(p.atqa)});
        // The answer to anticollision is the first level with its BCC. Like the ATQA it has no
        // CRC, unlike the SAK and the block below.
        case Answer::cln: return sim::to_bits(levels_of(p.uid)[0]);
        case Answer::sak_cascade: return sim::to_bits(sim::with_crc({SAK_CASCADE}));
        case Answer::sak_complete: return sim::to_bits(sim::with_crc({p.sak}));
        // A READ of page 0 returns 16 bytes, four pages at once, followed by the CRC.
        case Answer::block:
            return sim::to_bits(sim::with_crc(Bytes(p.memory_bytes.begin(), p.memory_bytes.begin() + 16)));
        }
        return {};
    }

    std::unique_ptr<Tag> tag;
};

TEST_P(TagStates, FrameMovesTheTag)
{
    const StateCase &c = GetParam();
    reach(c.from);
    Bits answer;
    // Keeps only the last answer. Those before it show indirectly, as a frame taken wrongly leaves
    // the tag in a state from which the rest of the row goes wrong.
    for (Frame f : c.frames)
        answer = send(f);
    // No answer is an empty bit string, so silence is compared like any other reply.
    EXPECT_EQ(answer, expected(c.answer));
    EXPECT_STREQ(state_name(tag->state()), state_name(c.to));
}

// The starred states remember that the tag was halted. After WUPA, a SELECT of OTHER4 sends a tag
// that came from HALT back to HALT, and one that came from IDLE back to IDLE; both are silent, and
// only the final state tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Iso14443, TagStates,
    ::testing::Values(
        // WUPA reaches a halted tag; it is then selected by its own UID only.
        StateCase{"halt_wupa_answers_atqa", UID4, State::halt, {Frame::wupa}, Answer::atqa, State::ready_star},
        StateCase{"halt_wupa_then_select_own_uid", UID4, State::halt, {Frame::wupa, Frame::select_level_1},
                  Answer::sak_complete, State::active_star},
        StateCase{"halt_wupa_then_select_other_uid", UID4, State::halt, {Frame::wupa, Frame::select_other},
                  Answer::none, State::halt},
        StateCase{"halt_wupa_then_select_7_byte_uid", UID7, State::halt,
                  {Frame::wupa, Frame::select_level_1, Frame::select_level_2}, Answer::sak_complete,
                  State::active_star},
        StateCase{"halt_wupa_then_level_1_only_of_7_byte_uid", UID7, State::halt,
                  {Frame::wupa, Frame::select_level_1}, Answer::sak_cascade, State::ready_star},
        StateCase{"halt_wupa_then_other_uid_at_level_2", UID7, State::halt,
                  {Frame::wupa, Frame::select_level_1, Frame::select_other}, Answer::none, State::halt},
        // Nothing else reaches a halted tag.
        StateCase{"halt_ignores_reqa", UID4, State::halt, {Frame::reqa}, Answer::none, State::halt},
        StateCase{"halt_ignores_select", UID4, State::halt, {Frame::select_level_1}, Answer::none, State::halt},
        StateCase{"halt_ignores_hlta", UID4, State::halt, {Frame::hlta}, Answer::none, State::halt},
        // READY*: anticollision as in READY; any other frame sends it back to HALT.
        StateCase{"ready_star_anticollision", UID4, State::ready_star, {Frame::anticoll}, Answer::cln,
                  State::ready_star},
        StateCase{"ready_star_reqa", UID4, State::ready_star, {Frame::reqa}, Answer::none, State::halt},
        StateCase{"ready_star_wupa", UID4, State::ready_star, {Frame::wupa}, Answer::none, State::halt},
        StateCase{"ready_star_hlta", UID4, State::ready_star, {Frame::hlta}, Answer::none, State::halt},
        StateCase{"ready_star_read", UID4, State::ready_star, {Frame::read}, Answer::none, State::halt},
        StateCase{"ready_star_rats", UID4, State::ready_star, {Frame::rats}, Answer::none, State::halt},
        // ACTIVE*: HLTA halts it again, memory commands are answered, any other
        // frame sends it back to HALT.
        StateCase{"active_star_hlta", UID4, State::active_star, {Frame::hlta}, Answer::none, State::halt},
        StateCase{"active_star_hlta_then_wupa", UID4, State::active_star, {Frame::hlta, Frame::wupa}, Answer::atqa,
                  State::ready_star},
        StateCase{"active_star_read", UID4, State::active_star, {Frame::read}, Answer::block, State::active_star},
        StateCase{"active_star_reqa", UID4, State::active_star, {Frame::reqa}, Answer::none, State::halt},
        StateCase{"active_star_wupa", UID4, State::active_star, {Frame::wupa}, Answer::none, State::halt},
        StateCase{"active_star_select", UID4, State::active_star, {Frame::select_level_1}, Answer::none,
                  State::halt},
        StateCase{"active_star_rats", UID4, State::active_star, {Frame::rats}, Answer::none, State::halt},
        // The plain states: WUPA wakes an idle tag like REQA, and a frame it
        // does not expect sends it back to IDLE.
        StateCase{"idle_wupa", UID4, State::idle, {Frame::wupa}, Answer::atqa, State::ready},
        StateCase{"idle_wupa_then_select_other_uid", UID4, State::idle, {Frame::wupa, Frame::select_other},
                  Answer::none, State::idle},
        StateCase{"idle_wupa_then_select_other_then_reqa", UID4, State::idle,
                  {Frame::wupa, Frame::select_other, Frame::reqa}, Answer::atqa, State::ready},
        StateCase{"ready_hlta", UID4, State::ready, {Frame::hlta}, Answer::none, State::idle},
        StateCase{"active_reqa", UID4, State::active, {Frame::reqa}, Answer::none, State::idle},
        StateCase{"active_wupa", UID4, State::active, {Frame::wupa}, Answer::none, State::idle},
        StateCase{"active_hlta", UID4, State::active, {Frame::hlta}, Answer::none, State::halt}),
    row_name);

// The ATQA of a Classic tag carries its UID size; an Ultralight's does not.
struct AtqaCase {
    const char *name;
    const char *memory;      // as the scenario gives it
    const char *uid;
    const char *atqa_option; // "" for none
    // Expected both in the parsed tag and, for Classic, in the bytes of block 0.
    uint16_t atqa;
};

class DefaultAtqa : public ::testing::TestWithParam<AtqaCase> {};

TEST_P(DefaultAtqa, FollowsTheMemoryTypeAndUidSize)
{
    const AtqaCase &c = GetParam();
    // The row becomes a scenario line, such as "tag t uid=04a1b2c3 memory=classic ". An empty
    // option leaves a blank at the end, which the parser has to accept.
    const sim::Scenario s =
        scenario_from(std::string("tag t uid=") + c.uid + " memory=" + c.memory + " " + c.atqa_option + "\n");
    ASSERT_EQ(s.tags.size(), 1u);
    const sim::TagSpec &parsed = s.tags[0];
    EXPECT_EQ(parsed.atqa, c.atqa);
    // make_tag is given no ATQA, so it can be compared only in the rows that rely on the default.
    // Both ways of making a tag must agree on it.
    if (!*c.atqa_option) {
        EXPECT_EQ(sim::make_tag("t", parsed.uid, parsed.memory).atqa, c.atqa) << "make_tag";
    }
    if (parsed.memory == Memory::classic) {
        // block 0: UID (with BCC for 4 bytes), SAK, ATQA
        const size_t at = parsed.uid.size() == 4 ? 6 : parsed.uid.size() + 1;
        // With 4 UID bytes, the BCC is byte 4 and the SAK byte 5, so the ATQA starts at 6. With 7
        // there is no BCC: the SAK is byte 7 and the ATQA starts at 8. It is stored high byte
        // first, and an ATQA given in the scenario must get here as well.
        EXPECT_EQ(parsed.memory_bytes[at], c.atqa >> 8) << "block 0";
        EXPECT_EQ(parsed.memory_bytes[at + 1], c.atqa & 0xFF) << "block 0";
    }
}

// For Classic, the top two bits of the high byte give the UID size: 0400 for 4 bytes, 4400 for 7
// and 8400 for 10. The two rows with an option show that a given value wins over the default of
// either memory type.
INSTANTIATE_TEST_SUITE_P(
    Tags, DefaultAtqa,
    ::testing::Values(AtqaCase{"classic_4_bytes", "classic", "04a1b2c3", "", 0x0400},
                      AtqaCase{"classic_7_bytes", "classic", "04112233445566", "", 0x4400},
                      AtqaCase{"classic_10_bytes", "classic", "04112233445566778899", "", 0x8400},
                      AtqaCase{"ultralight_4_bytes", "ultralight", "04a1b2c3", "", 0x4400},
                      AtqaCase{"ultralight_7_bytes", "ultralight", "04112233445566", "", 0x4400},
                      AtqaCase{"ultralight_10_bytes", "ultralight", "04112233445566778899", "", 0x4400},
                      AtqaCase{"classic_7_bytes_given", "classic", "04112233445566", "atqa=0400", 0x0400},
                      AtqaCase{"ultralight_given", "ultralight", "04a1b2c3", "atqa=0344", 0x0344}),
    row_name);

// A tag with random-uid, as a phone emulating a card: a new 4-byte UID, its
// first byte 08, at every power-up and every wake from HALT, and none at
// any other frame; anticollision and SELECT go by the UID it has now, so
// that a SELECT of an old one sends it back to HALT unanswered.
TEST(RandomUidTag, TakesANewUidAtPowerUpAndAtEachWakeFromHalt)
{
    const sim::Scenario scenario = scenario_from("tag phone random-uid memory=classic powerup=0\n");
    ASSERT_EQ(scenario.tags.size(), 1u);
    ASSERT_TRUE(scenario.tags[0].random_uid);
    Tag tag(scenario.tags[0]);
    // Collects the UID after each power-up and each wake, four in all, for the checks at the end.
    std::vector<Bytes> uids;
    // The UID is passed in rather than taken from the tag, so that a SELECT can also be sent with
    // one the tag has given up.
    auto send = [&](Frame f, const Bytes &uid) { return tag.receive(bits_of(f, uid), false, 0); };
    // Returns a copy, so a UID put into uids stays as it was when the tag takes a new one.
    auto now = [&] { return tag.profile().uid; };
    auto cln = [&] { return sim::to_bits(levels_of(now())[0]); };

    tag.power(true, 0);
    uids.push_back(now());
    send(Frame::reqa, now());
    EXPECT_EQ(send(Frame::anticoll, now()), cln());
    send(Frame::select_level_1, now());
    send(Frame::hlta, now());
    ASSERT_STREQ(state_name(tag.state()), "HALT");
    EXPECT_EQ(now(), uids.back()) << "REQA, anticollision, SELECT and HLTA keep it";

    // WUPA carries no UID, so the one passed here has no effect on the frame. The tag answers with
    // its ATQA and already has the new UID by then.
    EXPECT_EQ(send(Frame::wupa, now()), sim::to_bits({static_cast<uint8_t>(tag.profile().atqa >> 8),
                                                      static_cast<uint8_t>(tag.profile().atqa)}));
    EXPECT_NE(now(), uids.back()) << "woken from HALT: a new one";
    uids.push_back(now());
    // The tag is in READY* here, so the refused SELECT takes it to HALT, and the next WUPA is
    // again a wake that must bring a new UID.
    EXPECT_EQ(send(Frame::select_level_1, uids[0]), Bits{}) << "the old UID is not its own";
    EXPECT_STREQ(state_name(tag.state()), "HALT");

    send(Frame::wupa, now());
    uids.push_back(now());
    EXPECT_EQ(send(Frame::anticoll, now()), cln());
    // The SAK proves that SELECT compares with the present UID, after anticollision has just
    // handed out the same one.
    EXPECT_EQ(send(Frame::select_level_1, now()), sim::to_bits(sim::with_crc({tag.profile().sak})));
    EXPECT_STREQ(state_name(tag.state()), "ACTIVE*");

    tag.power(false, 0);
    tag.power(true, 0);
    EXPECT_NE(now(), uids.back()) << "powered up: a new one";
    uids.push_back(now());
    // After power-up the tag is in IDLE, not HALT, so this WUPA works like REQA and changes
    // nothing.
    send(Frame::wupa, now());
    EXPECT_EQ(now(), uids.back()) << "WUPA from IDLE keeps it";

    for (const Bytes &uid : uids) {
        ASSERT_EQ(uid.size(), 4u);
        EXPECT_EQ(uid[0], 0x08);
    }
    // A set drops duplicates, so equal sizes mean that no two UIDs are the same. The checks above
    // compare neighbours only, and would miss a tag that went back to an earlier one.
    EXPECT_EQ(std::set<Bytes>(uids.begin(), uids.end()).size(), uids.size());
}

} // namespace
