// Several tags in the field at once: bit-oriented anticollision resolves one
// of them per pass, whatever bit their UIDs first differ at and at whichever
// cascade level; halting each in turn drains the field.
#include "driver_test.h"
#include "stderr_capture.h"

#include <algorithm>
#include <set>

namespace {

struct Group {
    friend void PrintTo(const Group &c, std::ostream *os) { *os << c.tags << " tags, level " << c.level << ", bit " << c.bit; }
    int tags;
    int level;  // cascade level 1..3 of the first difference
    int bit;    // position 1..32 in that level's UID CLn
};

// Bits bit..32 of one level hold this many different values.
int values_from(int bit)
{
    return 33 - bit >= 3 ? 8 : 1 << (33 - bit);
}

bool feasible(const Group &g)
{
    return g.tags <= values_from(g.bit) || g.level < 3;
}

void set_bit(std::vector<uint8_t> &cln, int position, bool value)
{
    const int i = position - 1;
    cln[i / 8] = static_cast<uint8_t>(value ? cln[i / 8] | (1 << (i % 8)) : cln[i / 8] & ~(1 << (i % 8)));
}

// Each tag's UID CLn per cascade level: equal before the group's level and,
// in it, before its bit; at the bit, tag i has bit 0 of i, after it the next
// bits of i as far as they go.  Where they do not go far enough, a further
// level tells the tags apart.
std::vector<std::vector<std::vector<uint8_t>>> group_levels(const Group &g)
{
    const bool extend = g.tags > values_from(g.bit);
    std::vector<std::vector<std::vector<uint8_t>>> tags;
    for (int t = 0; t < g.tags; t++) {
        std::vector<std::vector<uint8_t>> levels;
        for (int l = 1; l < g.level; l++)
            levels.push_back({PICC_CT, static_cast<uint8_t>(0x10 + l), static_cast<uint8_t>(0x20 + l),
                              static_cast<uint8_t>(0x30 + l)});
        std::vector<uint8_t> cln = {extend ? PICC_CT : uint8_t{0x35}, 0x5A, 0xC3, 0x6E};
        set_bit(cln, g.bit, t & 1);
        for (int k = 1; k < 4 && g.bit + k <= 32; k++)
            set_bit(cln, g.bit + k, (t >> k) & 1);
        levels.push_back(cln);
        if (extend)
            levels.push_back({static_cast<uint8_t>(0x40 + t), 0x17, 0x29, 0x3B});
        tags.push_back(levels);
    }
    return tags;
}

std::vector<uint8_t> uid_of(const std::vector<std::vector<uint8_t>> &levels)
{
    std::vector<uint8_t> uid;
    for (size_t l = 0; l + 1 < levels.size(); l++)
        uid.insert(uid.end(), levels[l].begin() + 1, levels[l].end());
    uid.insert(uid.end(), levels.back().begin(), levels.back().end());
    return uid;
}

int count_of(const std::string &text, const std::string &line)
{
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        n++;
    return n;
}

class Anticollision : public SimTest, public ::testing::WithParamInterface<Group> {};

TEST_P(Anticollision, ResolvesAndDrainsTheGroup)
{
    const Group &g = GetParam();
    const auto tags = group_levels(g);
    std::set<std::vector<uint8_t>> uids;
    for (size_t t = 0; t < tags.size(); t++) {
        uids.insert(uid_of(tags[t]));
        put(sim::make_tag("t" + std::to_string(t), uid_of(tags[t])));
    }
    ASSERT_EQ(uids.size(), tags.size()) << "the group's UIDs are distinct";

    uint16_t type = 0;
    ASSERT_EQ(find_tag(&type), PCD_OK);
    uint8_t serial[10] = {};
    uint8_t length = 0;
    PcdStatus status = PCD_ERROR;
    debug = 1;
    std::vector<SentFrame> sent;
    const std::string err =
        capture_stderr([&] { sent = transmitted(traffic([&] { status = select_tag_sn(serial, &length); })); });
    debug = 0;
    ASSERT_EQ(status, PCD_OK);
    const std::vector<uint8_t> first(serial, serial + length);
    EXPECT_TRUE(uids.count(first)) << ::testing::PrintToString(first);

    // The exchange after the first collision: NVB and TxLastBits count the
    // known bits, the last of them the 1 at the collision.
    const uint8_t sel = SEL_CODES[g.level - 1];
    std::vector<SentFrame> anticoll;
    size_t selects = 0;
    for (const SentFrame &f : sent) {
        if (f.bytes.size() > 1 && f.bytes[1] == PICC_NVB_SELECT) {
            selects++;
            EXPECT_EQ(f.tx_last_bits, 0) << "SELECT in whole bytes";
        } else if (f.bytes[0] == sel) {
            anticoll.push_back(f);
        }
    }
    ASSERT_GE(anticoll.size(), 2u);
    const int whole = g.bit / 8;
    const int partial = g.bit % 8;
    const SentFrame &after = anticoll[1];
    EXPECT_EQ(after.bytes[1], 0x20 + 0x10 * whole + partial);
    EXPECT_EQ(after.tx_last_bits, partial);
    ASSERT_EQ(after.bytes.size(), static_cast<size_t>(2 + whole + (partial ? 1 : 0)));
    EXPECT_TRUE(after.bytes[2 + (g.bit - 1) / 8] & (1 << ((g.bit - 1) % 8)));
    if (g.tags == 2) {
        EXPECT_EQ(first, uid_of(tags[1])) << "the tag with the 1 goes on";
    }
    // One line per colliding exchange: every level ends with one that did not.
    const size_t exchanges = std::count_if(sent.begin(), sent.end(), [](const SentFrame &f) {
        return f.bytes.size() > 1 && f.bytes[1] != PICC_NVB_SELECT;
    });
    EXPECT_EQ(count_of(err, "COllision \n"), static_cast<int>(exchanges - selects));

    // Halt each selected tag; the next pass finds the next one.
    std::set<std::vector<uint8_t>> found = {first};
    PcdHalt();
    for (size_t pass = 1; pass < tags.size(); pass++) {
        const PcdStatus request = find_tag(&type);
        ASSERT_TRUE(request == PCD_OK || request == PCD_COLLISION) << int(request);
        ASSERT_EQ(select_tag_sn(serial, &length), PCD_OK);
        found.insert(std::vector<uint8_t>(serial, serial + length));
        PcdHalt();
    }
    EXPECT_EQ(found, uids);
    EXPECT_EQ(find_tag(&type), PCD_NO_TAG);
}

std::vector<Group> groups()
{
    std::vector<Group> all;
    for (int tags : {2, 3, 5})
        for (int level : {1, 2, 3})
            for (int bit : {1, 5, 8, 9, 13, 31, 32})
                if (feasible({tags, level, bit}))
                    all.push_back({tags, level, bit});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Groups, Anticollision, ::testing::ValuesIn(groups()), [](const auto &row) {
    return std::to_string(row.param.tags) + "_tags_level_" + std::to_string(row.param.level) + "_bit_" +
           std::to_string(row.param.bit);
});

// Tags of different UID sizes: a single-size UID whose first byte differs
// from the cascade tag in one bit.
TEST_F(SimTest, MixedUidSizes)
{
    const std::vector<uint8_t> single = {PICC_CT ^ 0x10, 0x01, 0x02, 0x03};
    const std::vector<uint8_t> dbl = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    put(sim::make_tag("single", single));
    put(sim::make_tag("double", dbl));
    std::set<std::vector<uint8_t>> found;
    uint16_t type = 0;
    uint8_t serial[10];
    uint8_t length = 0;
    for (int pass = 0; pass < 2; pass++) {
        ASSERT_EQ(find_tag(&type), PCD_OK);
        ASSERT_EQ(select_tag_sn(serial, &length), PCD_OK);
        found.insert(std::vector<uint8_t>(serial, serial + length));
        PcdHalt();
    }
    EXPECT_EQ(found, (std::set<std::vector<uint8_t>>{single, dbl}));
}

} // namespace
