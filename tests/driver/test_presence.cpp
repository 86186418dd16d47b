// Whether a handled tag is still on the reader: WUPA, SELECT of its UID at
// every cascade level and HLTA, with the other tags in the field left where
// they were, so that halted ones stay halted and new ones are found by the
// next REQA.
#include "chip_map.h"
#include "driver_test.h"
#include "row_name.h"
#include "stderr_capture.h"
#include "uid_row.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::make_tag;
using sim::Memory;

const Bytes UID4 = {0x04, 0xA1, 0xB2, 0xC3};
const Bytes UID4_OTHER = {0x04, 0xA1, 0xB2, 0xC4};
const Bytes UID4_NEW = {0x3A, 0xD9, 0x1C, 0x7E};
const Bytes UID7 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const Bytes UID7_SAME_LEVEL_1 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x67};
const Bytes UID10 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
// Its last level begins with the cascade tag's value.
const Bytes UID10_CT_LIKE = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x88, 0x77, 0x66, 0x99};

const Bytes HLTA_FRAME = {PICC_HLTA, 0x00, 0x57, 0xCD};

class Presence : public SimTest {
protected:
    // A tag put into the field, found, selected and halted, as the daemon
    // handles it.
    void handle(const sim::TagSpec &tag)
    {
        put(tag);
        ASSERT_EQ(next_found(), tag.uid);
    }

    PcdStatus check(const Bytes &uid) { return check_tag_present(uid.data(), static_cast<uint8_t>(uid.size())); }

    // What the daemon's next pass finds with REQA, selected and halted; empty
    // when no tag answers.
    Bytes next_found()
    {
        uint16_t type = 0;
        const PcdStatus found = find_tag(&type);
        if (found != PCD_OK && found != PCD_COLLISION)
            return {};
        uint8_t serial[10] = {};
        uint8_t length = 0;
        if (select_tag_sn(serial, &length) != PCD_OK)
            return {};
        PcdHalt();
        return bytes_of(serial, length);
    }

    // True when some tag is still in READY or READY*: it answers anticollision.
    bool any_tag_ready()
    {
        uint8_t uid_cln[4];
        return PcdAnticoll(PICC_SEL_CL1, uid_cln) != PCD_NO_TAG;
    }
};

// WUPA: a 7-bit frame, answered by halted and idle tags; a collision of
// their ATQAs does not matter.
struct WakeUpCase {
    const char *name;
    std::vector<sim::TagSpec> halted;
    std::vector<sim::TagSpec> idle;
    PcdStatus status;
};

class WakeUp : public Presence, public ::testing::WithParamInterface<WakeUpCase> {};

TEST_P(WakeUp, AnyAnswerWakesAndNoneIsNeeded)
{
    const WakeUpCase &c = GetParam();
    for (const sim::TagSpec &t : c.halted)
        handle(t);
    for (const sim::TagSpec &t : c.idle)
        put(t);
    PcdStatus status = PCD_ERROR;
    const auto sent = transmitted(traffic([&] { status = PcdWakeUp(); }));
    EXPECT_EQ(status, c.status);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(on_air(sent[0]), Bytes{PICC_WUPA});
    EXPECT_EQ(sent[0].tx_last_bits, 7);
    EXPECT_EQ(ReadRawRC(BitFramingReg) & TxLastBits, 0) << "whole bytes for the SELECT";
    const bool answered = c.status == PCD_OK;
    EXPECT_EQ((ReadRawRC(TxModeReg) & TxCRCEn) != 0, answered) << "the chip sends the SELECT's CRC_A";
    EXPECT_EQ((ReadRawRC(RxModeReg) & RxCRCEn) != 0, answered) << "and checks the SAK's";
    PcdPresenceEnd();
    EXPECT_EQ(any_tag_ready(), answered) << "the tags that answered are awake";
}

INSTANTIATE_TEST_SUITE_P(
    Field, WakeUp,
    ::testing::Values(WakeUpCase{"empty_field", {}, {}, PCD_NO_TAG},
                      WakeUpCase{"one_halted", {make_tag("a", UID4)}, {}, PCD_OK},
                      WakeUpCase{"one_idle", {}, {make_tag("n", UID4_NEW)}, PCD_OK},
                      WakeUpCase{"halted_with_different_atqas",
                                 {make_tag("a", UID7), make_tag("b", UID4, Memory::classic)}, {}, PCD_OK}),
    row_name);

// The tag asked for answers its SELECT at every level and is halted again;
// it can be checked again, and REQA does not reach it.
class OwnTag : public Presence, public ::testing::WithParamInterface<UidRow> {};

TEST_P(OwnTag, IsPresentAndHaltedAgain)
{
    const Bytes &uid = GetParam().uid;
    handle(make_tag("t", uid, Memory::classic));
    PcdStatus status = PCD_ERROR;
    const auto sent = transmitted(traffic([&] { status = check(uid); }));
    EXPECT_EQ(status, PCD_OK);

    // WUPA, one SELECT per cascade level in whole bytes, HLTA: no anticollision.
    const std::vector<Bytes> selects = select_frames(uid);
    ASSERT_EQ(sent.size(), selects.size() + 2);
    EXPECT_EQ(on_air(sent.front()), Bytes{PICC_WUPA});
    for (size_t l = 0; l < selects.size(); l++) {
        EXPECT_EQ(on_air(sent[1 + l]), selects[l]) << "level " << l + 1;
        EXPECT_EQ(sent[1 + l].tx_last_bits, 0) << "level " << l + 1;
    }
    EXPECT_EQ(on_air(sent.back()), HLTA_FRAME);

    EXPECT_EQ(next_found(), Bytes{}) << "halted: REQA does not reach it";
    EXPECT_EQ(check(uid), PCD_OK) << "and it can be checked again";
}

INSTANTIATE_TEST_SUITE_P(Uids, OwnTag,
                         ::testing::Values(UidRow{"uid_4_bytes", UID4}, UidRow{"uid_7_bytes", UID7},
                                           UidRow{"uid_10_bytes", UID10},
                                           UidRow{"uid_10_last_level_starts_like_a_cascade_tag", UID10_CT_LIKE}),
                         row_name);

TEST_F(Presence, TagThatLeftIsAbsent)
{
    handle(make_tag("t", UID7));
    sim.leave("t");
    PcdStatus status = PCD_ERROR;
    const auto sent = transmitted(traffic([&] { status = check(UID7); }));
    EXPECT_EQ(status, PCD_NO_TAG) << "nothing answers WUPA";
    ASSERT_EQ(sent.size(), 1u) << "no SELECT, no HLTA";
    EXPECT_EQ(on_air(sent[0]), Bytes{PICC_WUPA});

    enter("t");
    EXPECT_EQ(check(UID7), PCD_OK) << "back: WUPA reaches it in IDLE too";
    EXPECT_EQ(next_found(), Bytes{}) << "and the check halted it";
}

TEST_F(Presence, SerialOfNoUidLengthSendsNothing)
{
    handle(make_tag("t", UID4));
    for (const uint8_t length : Bytes{0, 3, 5, 8, 11}) {
        PcdStatus status = PCD_OK;
        const auto log = traffic([&] { status = check_tag_present(UID10.data(), length); });
        EXPECT_EQ(status, PCD_ERROR) << int(length);
        EXPECT_TRUE(log.empty()) << int(length);
    }
}

// Two halted tags: the check of one selects only that one; the other goes
// back to HALT at once (no tag is left awake), stays out of REQA's reach,
// and is checked next.  A collision of their ATQAs shows in debug mode.
struct PairCase {
    const char *name;
    sim::TagSpec asked, other;
    bool atqas_collide;
};

class TwoHaltedTags : public Presence, public ::testing::WithParamInterface<PairCase> {};

TEST_P(TwoHaltedTags, OnlyTheAskedOneIsSelected)
{
    const PairCase &c = GetParam();
    handle(c.asked);
    handle(c.other);
    debug = 1;
    PcdStatus status = PCD_ERROR;
    const std::string said = capture_stderr([&] { status = check(c.asked.uid); });
    EXPECT_EQ(status, PCD_OK);
    EXPECT_EQ(said, c.atqas_collide ? "COllision \n" : "");
    EXPECT_FALSE(any_tag_ready()) << "the other went back to HALT";
    EXPECT_EQ(next_found(), Bytes{}) << "both halted";
    EXPECT_EQ(check(c.other.uid), PCD_OK);
    EXPECT_EQ(check(c.asked.uid), PCD_OK);

    // The asked one gone: the other answers WUPA, not the SELECT.
    sim.leave(c.asked.name);
    EXPECT_EQ(check(c.asked.uid), PCD_ERROR);
    EXPECT_FALSE(any_tag_ready());
    EXPECT_EQ(check(c.other.uid), PCD_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, TwoHaltedTags,
    ::testing::Values(PairCase{"4_bytes_differing_in_the_last_byte", make_tag("a", UID4), make_tag("b", UID4_OTHER),
                               false},
                      PairCase{"7_bytes_sharing_level_1", make_tag("a", UID7), make_tag("b", UID7_SAME_LEVEL_1), false},
                      PairCase{"10_bytes_beside_7_sharing_level_1", make_tag("a", UID10, Memory::classic),
                               make_tag("b", UID7), true},
                      PairCase{"different_atqas", make_tag("a", UID7), make_tag("b", UID4, Memory::classic), true}),
    row_name);

// A tag that enters while handled tags are checked answers the WUPA from
// IDLE and goes back there at the SELECT that does not name it: the next
// REQA finds it.
struct ArrivalCase {
    const char *name;
    std::vector<sim::TagSpec> handled;  // checked in this order
    bool first_left;                    // the first handled tag has left the field
    sim::TagSpec arriving;
};

class NewTag : public Presence, public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(NewTag, IsStillFoundByTheNextRequest)
{
    const ArrivalCase &c = GetParam();
    for (const sim::TagSpec &t : c.handled)
        handle(t);
    if (c.first_left)
        sim.leave(c.handled.front().name);
    put(c.arriving);
    for (size_t i = 0; i < c.handled.size(); i++)
        EXPECT_EQ(check(c.handled[i].uid), i == 0 && c.first_left ? PCD_ERROR : PCD_OK) << c.handled[i].name;
    EXPECT_FALSE(any_tag_ready()) << "the new tag went back to IDLE";
    EXPECT_EQ(next_found(), c.arriving.uid);
    EXPECT_EQ(next_found(), Bytes{}) << "every tag halted";
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, NewTag,
    ::testing::Values(ArrivalCase{"beside_a_present_tag", {make_tag("a", UID4)}, false, make_tag("n", UID4_NEW)},
                      ArrivalCase{"sharing_level_1_with_the_checked_tag", {make_tag("a", UID7)}, false,
                                  make_tag("n", UID7_SAME_LEVEL_1)},
                      ArrivalCase{"with_another_atqa", {make_tag("a", UID7)}, false,
                                  make_tag("n", UID10, Memory::classic)},
                      ArrivalCase{"after_the_checked_tag_left", {make_tag("a", UID4)}, true, make_tag("n", UID4_NEW)},
                      ArrivalCase{"during_checks_of_two_tags", {make_tag("a", UID4), make_tag("b", UID7)}, false,
                                  make_tag("n", UID4_NEW)}),
    row_name);

// The SAK of the last level says the UID is complete; one that says it goes
// on is not the tag asked for.
struct SakCase {
    const char *name;
    uint8_t sak;
    PcdStatus status;
};

class LastSak : public Presence, public ::testing::WithParamInterface<SakCase> {};

TEST_P(LastSak, MustSayTheUidIsComplete)
{
    sim::TagSpec tag = make_tag("t", UID4);
    tag.sak = GetParam().sak;
    handle(tag);
    EXPECT_EQ(check(UID4), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Saks, LastSak,
                         ::testing::Values(SakCase{"classic_1k", 0x08, PCD_OK},
                                           SakCase{"iso_14443_4", 0x20, PCD_OK},
                                           SakCase{"cascade_bit_set", 0x0C, PCD_ERROR}),
                         row_name);

// A tag that answers no SELECT at some level is not present; no HLTA is
// sent after a failed check.
TEST_F(Presence, UnansweredSelectAtALevelFailsWithoutHlta)
{
    for (int level = 1; level <= 3; level++) {
        SCOPED_TRACE(level);
        sim::TagSpec tag = make_tag("t" + std::to_string(level), UID10);
        tag.mute_select_level = level;
        put(tag);
        PcdStatus status = PCD_OK;
        const auto sent = transmitted(traffic([&] { status = check(UID10); }));
        EXPECT_EQ(status, PCD_ERROR);
        ASSERT_EQ(sent.size(), 1u + static_cast<size_t>(level)) << "WUPA and the SELECTs up to that level";
        EXPECT_NE(on_air(sent.back()), HLTA_FRAME);
        sim.leave(tag.name);
    }
}

// Whatever its outcome, a check leaves the chip as the reset left it for the
// request that follows: the 15.5 ms timer, no CRC_A by the chip, the timer
// stopped.  Its own waits are short: about 1.5 ms for a WUPA no one
// answers, against the request's 15.5 ms.
struct AfterCheckCase {
    const char *name;
    sim::TagSpec tag;
    bool leaves;             // before the check
    PcdStatus status;
    uint64_t at_most_ns;     // the check's virtual time
};

class AfterACheck : public Presence, public ::testing::WithParamInterface<AfterCheckCase> {};

// Status1Reg, which the driver never reads: the chip model's address.
using sim::registers::Status1Reg;
constexpr uint8_t TRunning = 0x08;   // Status1Reg: the timer runs

TEST_P(AfterACheck, TheChipIsAsTheResetLeftIt)
{
    const AfterCheckCase &c = GetParam();
    // One that answers no SELECT cannot be handled: it is merely there.
    if (c.tag.mute_select_level < 0)
        handle(c.tag);
    else
        put(c.tag);
    if (c.leaves)
        sim.leave(c.tag.name);
    const uint64_t start = sim.now_ns();
    EXPECT_EQ(check(c.tag.uid), c.status);
    EXPECT_LE(sim.now_ns() - start, c.at_most_ns);
    for (const RegisterWrite &r : reset_configuration)
        EXPECT_EQ(ReadRawRC(r.first), r.second) << "register " << int(r.first);
    EXPECT_EQ(ReadRawRC(TxModeReg), TxModeRegReset);
    EXPECT_EQ(ReadRawRC(RxModeReg), RxModeRegReset);
    EXPECT_EQ(ReadRawRC(Status1Reg) & TRunning, 0) << "the timer stopped";
    EXPECT_EQ(ReadRawRC(BitFramingReg) & (StartSend | TxLastBits), 0);
}

sim::TagSpec mute_at_level_2()
{
    sim::TagSpec t = make_tag("t", UID7);
    t.mute_select_level = 2;
    return t;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, AfterACheck,
    ::testing::Values(AfterCheckCase{"present_4_bytes", make_tag("t", UID4), false, PCD_OK, 3'000'000},
                      AfterCheckCase{"present_10_bytes", make_tag("t", UID10), false, PCD_OK, 6'000'000},
                      AfterCheckCase{"gone", make_tag("t", UID4), true, PCD_NO_TAG, 2'000'000},
                      AfterCheckCase{"mute_at_level_2", mute_at_level_2(), false, PCD_ERROR, 6'000'000}),
    row_name);

// The HLTA of a check ends when it is sent, and the timer that starts then
// is stopped: a request that follows at any moment is not cut short by it.
TEST_F(Presence, ARequestRightAfterACheckFindsANewTag)
{
    handle(make_tag("t", UID4));
    sim.add_tag(make_tag("n", UID4_NEW));
    for (uint32_t after_us = 0; after_us <= 2000; after_us += 20) {
        SCOPED_TRACE(after_us);
        enter("n");
        ASSERT_EQ(check(UID4), PCD_OK);
        sim.sleep_us(after_us);
        uint16_t type = 0;
        EXPECT_EQ(find_tag(&type), PCD_OK);
        sim.leave("n");
    }
}

} // namespace
