// The real back end must refuse to map /dev/mem anywhere but on a Raspberry Pi.
#include "bcm2835_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Checks the SoC test against device-tree fixtures, then that a board which fails it never maps
// /dev/mem. The parameterised test hands fixture paths to is_bcm2835_family; the other runs init
// on the rk3399 fixture and looks at its result, its stderr text and the process's own memory map.
std::string fixture(const char *name)
{
    return std::string(FIXTURES) + "/device-tree/" + name;
}

struct SocCase {
    const char *file;
    bool pi;
};

// GoogleTest finds this by argument-dependent lookup, so a failure shows the fixture's name, not
// raw bytes.
void PrintTo(const SocCase &c, std::ostream *os)
{
    *os << c.file;
}

class DeviceTreeCheck : public testing::TestWithParam<SocCase> {};

TEST_P(DeviceTreeCheck, NamesOnlyBcm2835FamilySocs)
{
    EXPECT_EQ(is_bcm2835_family(fixture(GetParam().file).c_str()), GetParam().pi);
}

// pi5 is a Raspberry Pi, yet must be refused.
INSTANTIATE_TEST_SUITE_P(Boards, DeviceTreeCheck,
                         testing::Values(SocCase{"pi1", true}, SocCase{"pi2", true}, SocCase{"pi3", true},
                                         SocCase{"pi4", true}, SocCase{"pi5", false}, SocCase{"rk3399", false},
                                         SocCase{"near-miss", false}, SocCase{"empty", false},
                                         SocCase{"missing", false}),
                         [](const testing::TestParamInfo<SocCase> &row) {
                             std::string name = row.param.file;
                             // Test names may not hold a hyphen: "near-miss" becomes "near_miss".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

bool dev_mem_mapped()
{
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("/dev/mem") != std::string::npos;
}

TEST(Bcm2835Board, InitOffAPiFailsAsTheLibraryWouldAndMapsNothing)
{
    Bcm2835Board board(fixture("rk3399"));
    // Capture must begin before init, which writes its reason to stderr.
    testing::internal::CaptureStderr();
    int ready = board.init();
    std::string reason = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ready, 0);
    EXPECT_NE(reason.find("not a Raspberry Pi"), std::string::npos) << reason;
    EXPECT_FALSE(dev_mem_mapped());
}

} // namespace
