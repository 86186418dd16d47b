// The real back ends on a fake machine: which back end each board gets, the
// SPI clock that never exceeds what is asked, the bcm2835 library's set-up,
// and the spidev and GPIO character device requests as the kernel sees them.
#include "bcm2835_board.h"
#include "chosen_board.h"
#include "device_tree.h"
#include "fake_system.h"
#include "report.h"
#include "row_name.h"
#include "spidev_board.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string fixture(const std::string &name)
{
    // The path is not checked here. A fixture without a file shows only when FakeSystem opens the
    // compatible list and passes on the real error.
    return std::string(FIXTURES) + "/device-tree/" + name;
}

// A fixture's name as part of a test's name, which takes no '-'.
std::string test_name_of(std::string fixture_name)
{
    std::replace(fixture_name.begin(), fixture_name.end(), '-', '_');
    return fixture_name;
}

// The bcm2835 library as the back end calls it.
class LibraryLog final : public Bcm2835Library {
public:
    // As in the library, 1 is success and 0 is failure. A test sets these two before spi_open to
    // make a step of the set-up fail.
    int init_result = 1;
    int spi_begin_result = 1;
    // Every call in its order, as the function's name and its numbers, so that one comparison
    // checks the calls, their arguments and their sequence.
    std::vector<std::string> calls;

    int init() override
    {
        calls.push_back("init");
        return init_result;
    }
    void gpio_fsel(uint8_t pin, uint8_t mode) override { add("gpio_fsel", pin, mode); }
    void gpio_write(uint8_t pin, uint8_t level) override { add("gpio_write", pin, level); }
    int spi_begin() override
    {
        calls.push_back("spi_begin");
        return spi_begin_result;
    }
    void spi_setBitOrder(uint8_t order) override { add("spi_setBitOrder", order); }
    void spi_setDataMode(uint8_t mode) override { add("spi_setDataMode", mode); }
    void spi_setClockDivider(uint16_t divider) override { add("spi_setClockDivider", divider); }
    void spi_chipSelect(uint8_t cs) override { add("spi_chipSelect", cs); }
    void spi_setChipSelectPolarity(uint8_t cs, uint8_t active) override
    {
        add("spi_setChipSelectPolarity", cs, active);
    }
    // Only the length is recorded. The buffer is left alone, so unlike FakeSystem's spidev this
    // gives no answer to check.
    void spi_transfern(char *, uint32_t len) override { add("spi_transfern", len); }

private:
    void add(const char *name, unsigned a) { calls.push_back(std::string(name) + " " + std::to_string(a)); }
    void add(const char *name, unsigned a, unsigned b)
    {
        calls.push_back(std::string(name) + " " + std::to_string(a) + " " + std::to_string(b));
    }
};

// A null device leaves the choice to the back end, which for spidev means /dev/spidev0.0. An empty
// string can be passed too and is a case of its own in Choice.
SpiConfig at_khz(uint32_t speed_khz, const char *device = nullptr)
{
    SpiConfig config;
    config.speed_khz = speed_khz;
    config.device = device;
    return config;
}

// One board and what its compatible list must lead to. PrintTo is found by GoogleTest through the
// argument's type and makes a failure show the fixture's name instead of the bytes of the struct.
struct BoardCase {
    friend void PrintTo(const BoardCase &c, std::ostream *os) { *os << c.fixture; }
    const char *fixture;
    bool raspberry_pi;
    uint32_t core_khz;      // 0: no BCM2835-family SoC
    uint32_t peripherals;   // the peripheral block, where the device tree has no ranges; 0: none
    uint32_t size;
};

class DeviceTree : public testing::TestWithParam<BoardCase> {};

// No ranges property is set here, so opening it gives ENOENT and the block can come only from what
// the compatible list says about the board. The Ranges tests cover the other source.
TEST_P(DeviceTree, NamesTheBoardItsCoreClockAndPeripherals)
{
    FakeSystem system(fixture(GetParam().fixture));
    Compatible compatible(system, DEVICE_TREE_COMPATIBLE);
    EXPECT_EQ(is_raspberry_pi(compatible), GetParam().raspberry_pi);
    // The core clock in the row doubles as the flag for the SoC family. The Pi 5 shows why the two
    // questions are separate: it is a Raspberry Pi, but its row has clock 0 and so it is not of
    // the family.
    EXPECT_EQ(is_bcm2835_family(compatible), GetParam().core_khz != 0);
    EXPECT_EQ(core_clock_khz(compatible), GetParam().core_khz);
    PeripheralBlock block = peripheral_block(system, compatible);
    EXPECT_EQ(block.base, GetParam().peripherals);
    EXPECT_EQ(block.size, GetParam().size);
}

// In bytes 16777216 and 25165824, the lengths that the mmap lines in the Spi0Refused cases spell
// out in decimal.
constexpr uint32_t MIB_16 = 0x01000000, MIB_24 = 0x01800000;

// From pi5 on, the rows expect no clock and no peripheral block. They include a list that merely
// resembles a known board, an empty one and one that cannot be opened, none of which may be taken
// for a Pi. Test names come from the fixtures, so a fixture can appear only once here.
INSTANTIATE_TEST_SUITE_P(
    Boards, DeviceTree,
    testing::Values(BoardCase{"pi1", true, 250000, 0x20000000, MIB_16},
                    BoardCase{"zero-w", true, 400000, 0x20000000, MIB_16},
                    BoardCase{"pi2", true, 250000, 0x3F000000, MIB_16},
                    BoardCase{"pi3", true, 400000, 0x3F000000, MIB_16},
                    BoardCase{"pi3-plus", true, 400000, 0x3F000000, MIB_16},
                    BoardCase{"pi4", true, 500000, 0xFE000000, MIB_24},
                    BoardCase{"pi4-bcm2838", true, 500000, 0xFE000000, MIB_24}, BoardCase{"pi5", true, 0, 0, 0},
                    BoardCase{"rk3399", false, 0, 0, 0}, BoardCase{"near-miss", false, 0, 0, 0},
                    BoardCase{"empty", false, 0, 0, 0}, BoardCase{"missing", false, 0, 0, 0}),
    [](const testing::TestParamInfo<BoardCase> &row) { return test_name_of(row.param.fixture); });

// Device-tree cells, big-endian, as a property holds them.
std::string cells(std::initializer_list<uint32_t> values)
{
    // A std::string keeps the zero bytes that cells are full of. The highest byte goes first:
    // 0x7E204000 becomes 7E 20 40 00.
    std::string bytes;
    for (uint32_t v : values)
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += static_cast<char>((v >> shift) & 0xFF);
    return bytes;
}

constexpr const char *SOC_RANGES = "/proc/device-tree/soc/ranges";

// A ranges property and the block it must give on the named board. The fixture matters as well as
// the bytes, since the board decides what is used when the property is of no use.
struct RangesCase {
    const char *name;
    const char *fixture;
    std::string ranges;
    uint64_t base;
    uint64_t size;
};

class Ranges : public testing::TestWithParam<RangesCase> {};

// What bcm2835_init maps: the first range of the soc node, whose ARM address
// has one cell or, on the BCM2711, two.
TEST_P(Ranges, GiveThePeripheralBlock)
{
    const RangesCase &c = GetParam();
    FakeSystem system(fixture(c.fixture));
    // Served by FakeSystem's open and read under this path, while the compatible list still comes
    // from the fixture's file.
    system.properties[SOC_RANGES] = c.ranges;
    PeripheralBlock block = peripheral_block(system, Compatible(system, DEVICE_TREE_COMPATIBLE));
    EXPECT_EQ(block.base, c.base);
    EXPECT_EQ(block.size, c.size);
}

// On the Pi 3 a range is three cells: bus address, ARM address, size. On the Pi 4 it is four, with
// the high half of the ARM address as the extra 0 before 0xFE000000. A size in the property wins
// over the board's usual one, as the 0x02000000 row shows. Two cells have no size, so the board's
// own block is expected. On the rk3399 even a well-formed property gives nothing, because the
// board is not a Pi.
INSTANTIATE_TEST_SUITE_P(
    Trees, Ranges,
    testing::Values(
        RangesCase{"pi1_one_range", "pi1", cells({0x7E000000, 0x20000000, MIB_16}), 0x20000000, MIB_16},
        RangesCase{"pi3_two_ranges", "pi3", cells({0x7E000000, 0x3F000000, MIB_16, 0x40000000, 0x40000000, 0x1000}),
                   0x3F000000, MIB_16},
        RangesCase{"pi4_two_cell_arm_address", "pi4",
                   cells({0x7E000000, 0, 0xFE000000, MIB_24, 0x7C000000, 0, 0xFC000000, 0x02000000}), 0xFE000000,
                   MIB_24},
        RangesCase{"pi3_firmware_with_a_larger_block", "pi3", cells({0x7E000000, 0x3F000000, 0x02000000}),
                   0x3F000000, 0x02000000},
        RangesCase{"too_short_the_socs_own", "pi3", cells({0x7E000000, 0x3F000000}), 0x3F000000, MIB_16},
        RangesCase{"off_a_pi_nothing", "rk3399", cells({0x7E000000, 0x3F000000, MIB_16}), 0, 0}),
    row_name);

// FakeSystem matches paths as whole strings, so these must be exactly the ones that
// spi0_node_enabled opens; with any other spelling the node would look absent.
constexpr const char *SPI0_REG = "/proc/device-tree/soc/spi@7e204000/reg";
constexpr const char *SPI0_STATUS = "/proc/device-tree/soc/spi@7e204000/status";

// What the device tree says of SPI0 and whether that counts as enabled. A missing node and a
// missing status are different cases with opposite results.
struct NodeCase {
    const char *name;
    std::string reg;      // empty: no SPI0 node
    const char *status;   // nullptr: no status property
    bool enabled;
};

class Spi0Node : public testing::TestWithParam<NodeCase> {};

// The kernel's reading of a node's status: enabled unless it says otherwise.
TEST_P(Spi0Node, IsEnabledAsTheKernelReadsIt)
{
    const NodeCase &c = GetParam();
    FakeSystem system(fixture("pi3"));
    // Left out, not set to an empty value, so that opening it fails with ENOENT as it does for a
    // node that does not exist.
    if (!c.reg.empty())
        system.properties[SPI0_REG] = c.reg;
    // String properties in a device tree end in a NUL that is part of their length. Building a
    // std::string from a C string drops it, so it is put back.
    if (c.status != nullptr)
        system.properties[SPI0_STATUS] = std::string(c.status) + '\0';
    EXPECT_EQ(spi0_node_enabled(system), c.enabled);
}

// An address and a length, as reg holds them. The address is what tells SPI0 from another
// controller.
const std::string SPI0_NODE_REG = cells({0x7E204000, 0x200});
const std::string OTHER_REG = cells({0x7E215080, 0x40});

// Both spellings of okay and a node without status count as enabled; "disabled" and "fail" do not.
// A reg with another controller's address under SPI0's path is not SPI0, even though its status is
// okay.
INSTANTIATE_TEST_SUITE_P(
    Nodes, Spi0Node,
    testing::Values(NodeCase{"okay", SPI0_NODE_REG, "okay", true},
                    NodeCase{"old_spelling_ok", SPI0_NODE_REG, "ok", true},
                    NodeCase{"disabled", SPI0_NODE_REG, "disabled", false},
                    NodeCase{"failed", SPI0_NODE_REG, "fail", false},
                    NodeCase{"without_status", SPI0_NODE_REG, nullptr, true},
                    NodeCase{"another_controllers_reg", OTHER_REG, "okay", false},
                    NodeCase{"no_node", "", nullptr, false}),
    row_name);

// Clocks in kHz and the exact divider expected. The exact value matters besides the limits checked
// in the test, since a divider larger than needed would keep those limits too and only run the bus
// slower.
struct DividerCase {
    const char *name;
    uint32_t core_khz;
    uint32_t speed_khz;
    uint16_t divider;
};

class Divider : public testing::TestWithParam<DividerCase> {};

// The hardware treats an odd divider as the even one below, so only even
// dividers keep the clock at or under the speed asked.
TEST_P(Divider, IsTheSmallestEvenOneThatKeepsTheClockAtOrBelowTheSpeed)
{
    const DividerCase &c = GetParam();
    uint16_t divider = spi_clock_divider(c.core_khz, c.speed_khz);
    EXPECT_EQ(divider, c.divider);
    EXPECT_EQ(divider % 2, 0);
    // 65534 is the largest even divider that fits in 16 bits. There the clock may stay above the
    // speed asked: 500000 kHz / 65534 is about 7 kHz when 4 were asked, so the limit is not
    // checked.
    if (divider < 65534) {
        EXPECT_LE(c.core_khz / divider, c.speed_khz);
    }
}

// 250000 / 10000 is 25, which is odd, so 26 is expected. 250000 / 3000 is a little over 83, so 84.
// 550000 / 10000 is 55 and goes to 56, while 250000 / 5000 is exactly 50 and stays. 500000 / 4
// would be 125000, which does not fit in 16 bits, and ends at 65534.
INSTANTIATE_TEST_SUITE_P(
    Speeds, Divider,
    testing::Values(DividerCase{"pi1_10000", 250000, 10000, 26}, DividerCase{"pi3_10000", 400000, 10000, 40},
                    DividerCase{"pi4_10000", 500000, 10000, 50}, DividerCase{"pi4_4k60_10000", 550000, 10000, 56},
                    DividerCase{"pi1_125000_fastest", 250000, 125000, 2},
                    DividerCase{"pi1_5000_exact", 250000, 5000, 50}, DividerCase{"pi1_4", 250000, 4, 62500},
                    DividerCase{"pi4_4_beyond_16_bits", 500000, 4, 65534},
                    DividerCase{"pi1_3000_odd_quotient", 250000, 3000, 84}),
    row_name);

// A board with the three things that can sway the choice, and the back end expected. The last two
// members have defaults, so rows that do not care about the kernel's driver or the SPI0 node leave
// them out.
struct ChoiceCase {
    friend void PrintTo(const ChoiceCase &c, std::ostream *os)
    {
        *os << c.fixture;
        if (c.spi_device != nullptr)
            *os << " with SPI_DEVICE=" << c.spi_device;
    }
    const char *fixture;
    const char *spi_device;
    int divider;            // bcm2835 back end with this divider; -1: spidev
    const char *controller = nullptr;   // the platform device of the kernel's SPI controller spi0, if any
    const char *node_status = nullptr;  // the status of the device tree's SPI0 node, if there is one
};

class Choice : public testing::TestWithParam<ChoiceCase> {};

// SPI_DEVICE=, then SPI0 owned by the kernel's driver, then the device tree.
TEST_P(Choice, PicksTheBackEndByTheKernelsDriverAndTheDeviceTreeUnlessAskedForSpidev)
{
    const ChoiceCase &c = GetParam();
    FakeSystem system(fixture(c.fixture));
    // A second node beside the default one, so that the row with SPI_DEVICE= has something to
    // open.
    system.spidev_nodes.push_back("/dev/spidev1.0");
    // sysfs gives the device as a relative link whose last part is the platform device's name,
    // such as 3f204000.spi.
    if (c.controller != nullptr)
        system.links["/sys/class/spi_master/spi0/device"] = std::string("../../../") + c.controller;
    if (c.node_status != nullptr) {
        // The status alone would not do: without SPI0's reg the node does not count as SPI0, as
        // the Spi0Node rows show.
        system.properties[SPI0_REG] = SPI0_NODE_REG;
        system.properties[SPI0_STATUS] = std::string(c.node_status) + '\0';
    }
    LibraryLog library;
    ChosenBoard board(system, library);
    SpiFailure failure;
    ASSERT_TRUE(board.spi_open(at_khz(10000, c.spi_device), failure)) << failure.line.text;
    // The divider in the row also says which back end is expected, as -1 stands for spidev.
    EXPECT_EQ(board.chose_bcm2835(), c.divider >= 0);
    if (c.divider >= 0) {
        EXPECT_EQ(board.bcm2835().clock_divider(), c.divider);
        // Each back end must leave the other's way to the bus alone: two drivers on the same SPI0
        // registers would disturb each other.
        EXPECT_TRUE(system.logged("open /dev/spidev").empty());
    } else {
        EXPECT_TRUE(library.calls.empty()) << "no /dev/mem off the BCM2835 back end";
        EXPECT_EQ(system.logged("open /dev/spidev").size(), 1u);
    }
}

// An empty SPI_DEVICE counts as not set, so the Pi 1 still gets divider 26. A kernel driver on
// 3f215080.spi is spi0 by its sysfs name but another controller by address, and leaves SPI0 to the
// bcm2835 back end. In the last row the driver is bound to SPI0 while the node says disabled: the
// bound driver decides, and spidev is used.
INSTANTIATE_TEST_SUITE_P(
    Boards, Choice,
    testing::Values(ChoiceCase{"pi1", nullptr, 26}, ChoiceCase{"zero-w", nullptr, 40},
                    ChoiceCase{"pi3", nullptr, 40}, ChoiceCase{"pi4", nullptr, 50}, ChoiceCase{"pi5", nullptr, -1},
                    ChoiceCase{"rk3399", nullptr, -1}, ChoiceCase{"pi4", "/dev/spidev1.0", -1},
                    ChoiceCase{"pi1", "", 26}, ChoiceCase{"pi4-bcm2838", nullptr, 50},
                    ChoiceCase{"pi1", nullptr, -1, "20204000.spi"}, ChoiceCase{"pi3", nullptr, -1, "3f204000.spi"},
                    ChoiceCase{"pi4", nullptr, -1, "fe204000.spi"}, ChoiceCase{"pi3", nullptr, 40, "3f215080.spi"},
                    ChoiceCase{"pi5", nullptr, -1, "1f00050000.spi"},
                    ChoiceCase{"pi3", nullptr, -1, nullptr, "okay"}, ChoiceCase{"pi4", nullptr, -1, nullptr, "okay"},
                    ChoiceCase{"pi1", nullptr, 26, nullptr, "disabled"},
                    ChoiceCase{"pi3", nullptr, -1, "3f204000.spi", "disabled"}),
    [](const testing::TestParamInfo<ChoiceCase> &row) {
        // The name has to tell apart rows that share a fixture, because GoogleTest refuses
        // duplicate names within a suite. Each member that is set adds its own part.
        std::string name = test_name_of(row.param.fixture);
        if (row.param.node_status != nullptr)
            name += std::string("_spi0_node_") + row.param.node_status;
        // Cut at the dot, which a test name may not contain: 20204000.spi becomes 20204000.
        if (row.param.controller != nullptr)
            name += "_kernel_driver_on_" + std::string(row.param.controller, std::strcspn(row.param.controller, "."));
        if (row.param.spi_device == nullptr)
            return name;
        return name + (*row.param.spi_device ? "_spi_device" : "_empty_spi_device");
    });

// The bcm2835 back end on a Pi 1, its bus opened at 10000 kHz.
struct OpenPi1 {
    // The body runs after all members below are initialised, so the board is ready here. A
    // constructor cannot use ASSERT_TRUE, so the result is kept in opened, and each test checks it
    // first.
    OpenPi1() { opened = board.spi_open(at_khz(10000), failure); }
    // The board is given references to system and library, so both must stay declared before it:
    // members are built in this order and destroyed in reverse.
    FakeSystem system{fixture("pi1")};
    LibraryLog library;
    Bcm2835Board board{system, library};
    SpiFailure failure;
    bool opened = false;
};

TEST(Bcm2835Board, SetsUpSpi0AsTheReaderNeedsIt)
{
    OpenPi1 pi1;
    ASSERT_TRUE(pi1.opened);
    LibraryLog &library = pi1.library;
    Bcm2835Board &board = pi1.board;
    // The order counts as much as the values, since nothing can be set on the bus before init and
    // spi_begin. In the library's constants this is most significant bit first, mode 0, chip
    // select 0 and active low. The divider 26 comes from the Pi 1's 250000 kHz.
    const std::vector<std::string> expected{"init",
                                            "spi_begin",
                                            "spi_setBitOrder 1",
                                            "spi_setDataMode 0",
                                            "spi_setClockDivider 26",
                                            "spi_chipSelect 0",
                                            "spi_setChipSelectPolarity 0 0"};
    EXPECT_EQ(library.calls, expected);
    uint8_t frame[2] = {0x80, 0};
    board.spi_transfer(frame, sizeof frame);
    EXPECT_EQ(library.calls.back(), "spi_transfern 2");
}

TEST(Bcm2835Board, TakesTheFirmwaresCoreClockWhereItAnswers)
{
    FakeSystem system(fixture("pi4"));
    // The firmware's answer replaces the board's usual clock. 550000000 Hz is 550000 kHz, which
    // for 10000 kHz gives divider 56. The usual 500000 kHz would give 50 and run the bus at 11000
    // kHz, faster than asked.
    system.firmware_core_hz = 550000000;   // hdmi_enable_4kp60
    LibraryLog library;
    Bcm2835Board board(system, library);
    SpiFailure failure;
    ASSERT_TRUE(board.spi_open(at_khz(10000), failure));
    EXPECT_EQ(board.clock_divider(), 56);
    // One request and, below, one close: the mailbox is asked once while the bus is opened and is
    // not kept open.
    const std::vector<std::string> asked{"vcio size 32 tag 0x30004 clock 4"};
    EXPECT_EQ(system.logged("vcio"), asked);
    EXPECT_EQ(system.logged("close /dev/vcio").size(), 1u);
}

// Boards on which the library must not be started. The Pi 5 belongs here although it is a
// Raspberry Pi, since its SoC is not of the BCM2835 family. "missing" has no compatible list at
// all.
class OffAPi : public testing::TestWithParam<const char *> {};

TEST_P(OffAPi, TheBcm2835BackEndMapsNothingAndFailsAsTheLibraryWould)
{
    FakeSystem system(fixture(GetParam()));
    LibraryLog library;
    Bcm2835Board board(system, library);
    set_board(board);   // the reason is reported through the board's syslog
    SpiFailure failure;
    EXPECT_FALSE(board.spi_open(at_khz(10000), failure));
    EXPECT_STREQ(failure.line.text, "Can't init bcm2835!\n");
    // Exactly one line: a reason given twice would fail this as well as none. The prefix "err " is
    // FakeSystem's and means the line was sent as an error.
    EXPECT_EQ(std::count_if(system.syslog_lines.begin(), system.syslog_lines.end(),
                            [](const std::string &line) { return line.rfind("err bcm2835_init: ", 0) == 0; }),
              1);
    // Not even init may be called, because the real one would map /dev/mem on hardware it does not
    // know.
    EXPECT_TRUE(library.calls.empty());
    EXPECT_TRUE(system.logged("vcio").empty()) << "the firmware is not asked off a Pi";
}

INSTANTIATE_TEST_SUITE_P(Boards, OffAPi, testing::Values("rk3399", "pi5", "missing"),
                         [](const testing::TestParamInfo<const char *> &row) { return test_name_of(row.param); });

TEST(Bcm2835Board, FailsAsTheLibraryWhenItsInitFails)
{
    FakeSystem system(fixture("pi3"));
    LibraryLog library;
    // The board is a Pi, so the library's init is reached and its own result ends the set-up.
    // spi_begin and the settings after it must then not be called.
    library.init_result = 0;
    Bcm2835Board board(system, library);
    SpiFailure failure;
    EXPECT_FALSE(board.spi_open(at_khz(10000), failure));
    EXPECT_STREQ(failure.line.text, "Can't init bcm2835!\n");
    EXPECT_EQ(library.calls, std::vector<std::string>{"init"});
}

// Compared with the remedy to the last character. This one is for any user but root, whatever step
// of the library failed.
const char *const NEEDS_ROOT =
    "SPI0 through /dev/mem needs root; or turn on the kernel's SPI driver (dtparam=spi=on) to use /dev/spidev0.0\n";
// The words in brackets are the system's text for EPERM. This remedy is expected only when root
// itself is turned away.
const char *const REFUSED = "SPI0 through /dev/mem: the kernel refuses /dev/mem (Operation not permitted); give SPI0 "
                            "to the kernel (dtparam=spi=on on Raspberry Pi OS; on other kernels, an SPI0 node with a "
                            "spidev device), or boot with iomem=relaxed\n";

// What the library and /dev/mem answer for one user on one board, then what may be called and what
// the user is told. The two results belong to the library, the two errors to the back end's own
// look at /dev/mem afterwards.
struct RefusalCase {
    const char *name;
    const char *board;
    uid_t euid;
    int init_result;
    int spi_begin_result;
    int dev_mem_open_error;
    int dev_mem_map_error;
    std::vector<std::string> calls;     // of the library
    std::vector<std::string> dev_mem;   // what was asked of /dev/mem
    const char *remedy;
};

class Spi0Refused : public testing::TestWithParam<RefusalCase> {};

// Whenever SPI0 is not mapped the library's other SPI calls would write
// through a mapping that does not exist: none is made, and the remedy says
// why SPI0 is not there.
TEST_P(Spi0Refused, TouchesNoSpiRegisterAndSaysWhy)
{
    const RefusalCase &c = GetParam();
    FakeSystem system(fixture(c.board));
    system.euid = c.euid;
    system.dev_mem_open_error = c.dev_mem_open_error;
    system.dev_mem_map_error = c.dev_mem_map_error;
    LibraryLog library;
    library.init_result = c.init_result;
    library.spi_begin_result = c.spi_begin_result;
    Bcm2835Board board(system, library);
    SpiFailure failure;
    EXPECT_FALSE(board.spi_open(at_khz(10000), failure));
    EXPECT_STREQ(failure.line.text, "Can't init bcm2835!\n");
    EXPECT_STREQ(failure.remedy.text, c.remedy);
    EXPECT_EQ(library.calls, c.calls);
    // Gathered by kind and not by time: opens, mappings, unmappings, closes. The expected lists in
    // the rows have to be written in that order. Taking the open and the close as well shows that
    // the descriptor is not left behind.
    std::vector<std::string> dev_mem = system.logged("open /dev/mem");
    for (const char *prefix : {"mmap", "munmap", "close /dev/mem"})
        for (const std::string &line : system.logged(prefix))
            dev_mem.push_back(line);
    EXPECT_EQ(dev_mem, c.dev_mem);
}

const std::vector<std::string> INIT{"init"};
const std::vector<std::string> INIT_AND_BEGIN{"init", "spi_begin"};
// The flags are part of the text. FakeSystem adds each word only when the flag is really passed,
// so losing O_CLOEXEC would fail the rows that use this.
const std::string OPEN_DEV_MEM = "open /dev/mem cloexec rdwr";
// What the library maps: the whole peripheral block, not SPI0's page alone.
const std::string MAP_PERIPHERALS = "mmap /dev/mem 0x3f000000 length 16777216 rw shared";

// A user other than root is told so without a look at /dev/mem. For root a trial mapping finds the
// reason: only EPERM, from the open or the mapping, gives the remedy, while EINVAL or a mapping
// that works gives none. A mapping that works is undone before the close. A refused open is not
// logged, hence the empty list. When init works but spi_begin fails for root, no trial is
// expected. On the Pi 4 the offset must not be sign-extended, or 0xfe000000 would be logged with
// leading f digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Spi0Refused,
    testing::Values(
        RefusalCase{"not_root_without_gpiomem", "pi3", 1000, 0, 1, 0, 0, INIT, {}, NEEDS_ROOT},
        RefusalCase{"not_root_with_gpiomem", "pi3", 1000, 1, 0, 0, 0, INIT_AND_BEGIN, {}, NEEDS_ROOT},
        RefusalCase{"root_mapping_refused", "pi3", 0, 0, 1, 0, EPERM, INIT,
                    {OPEN_DEV_MEM, MAP_PERIPHERALS, "close /dev/mem"}, REFUSED},
        RefusalCase{"root_open_refused", "pi3", 0, 0, 1, EPERM, 0, INIT, {}, REFUSED},
        RefusalCase{"root_other_failure", "pi3", 0, 0, 1, 0, 0, INIT,
                    {OPEN_DEV_MEM, MAP_PERIPHERALS, "munmap", "close /dev/mem"}, ""},
        RefusalCase{"root_other_mapping_error", "pi3", 0, 0, 1, 0, EINVAL, INIT,
                    {OPEN_DEV_MEM, MAP_PERIPHERALS, "close /dev/mem"}, ""},
        RefusalCase{"root_without_spi0", "pi3", 0, 1, 0, 0, 0, INIT_AND_BEGIN, {}, ""},
        RefusalCase{"root_mapping_refused_above_2_gib_on_a_pi4", "pi4", 0, 0, 1, 0, EPERM, INIT,
                    {OPEN_DEV_MEM, "mmap /dev/mem 0xfe000000 length 25165824 rw shared", "close /dev/mem"}, REFUSED}),
    row_name);

TEST(Bcm2835Board, RunsTheClockAtTheSpeedAskedLaterToo)
{
    OpenPi1 pi1;
    ASSERT_TRUE(pi1.opened);
    Bcm2835Board &board = pi1.board;
    LibraryLog &library = pi1.library;
    SpiBus bus = board.spi_bus();
    EXPECT_EQ(bus.device, nullptr) << "SPI0 through /dev/mem";
    EXPECT_EQ(bus.clock_khz, 9615u) << "250 MHz / 26, rounded down";
    EXPECT_EQ(bus.divider, 26);
    // Forgets the set-up, so that the list compared at the end holds the later speed changes only.
    library.calls.clear();
    // 250000 / 5000 gives divider 50 and 250000 / 1250 gives 200, both even and exact, so the
    // clock reported is the very speed asked. No second init or spi_begin may come with a change
    // of speed.
    board.spi_set_speed(5000);
    EXPECT_EQ(board.spi_bus().clock_khz, 5000u);
    board.spi_set_speed(1250);
    EXPECT_EQ(board.spi_bus().clock_khz, 1250u);
    EXPECT_EQ(board.spi_bus().divider, 200);
    EXPECT_EQ(library.calls, (std::vector<std::string>{"spi_setClockDivider 50", "spi_setClockDivider 200"}));
}

// A GPIO number, the result of opening it, and the library calls that opening it and then setting
// it high must make.
struct PinCase {
    const char *name;
    unsigned line;
    PinResult result;
    std::vector<std::string> calls;
};

class Bcm2835Pin : public testing::TestWithParam<PinCase> {};

TEST_P(Bcm2835Pin, IsAHeaderGpioOutsideTheBus)
{
    const PinCase &c = GetParam();
    FakeSystem system(fixture("pi3"));
    LibraryLog library;
    Bcm2835Board board(system, library);
    SpiFailure failure;
    ASSERT_TRUE(board.spi_open(at_khz(10000), failure));
    Message message;
    // The bus has to be open before the pin is asked for; its set-up calls are dropped here so
    // that only the pin's remain.
    library.calls.clear();
    PinConfig pin;
    pin.line = c.line;
    EXPECT_EQ(board.gpio_open(Output::indicator, pin, message), c.result);
    // Called even when the pin was refused. The rows with an empty list then show that setting an
    // output that did not open reaches no pin.
    board.gpio_set(Output::indicator, 1);
    EXPECT_EQ(library.calls, c.calls);
}

// In gpio_fsel the 1 means output, and the pin is driven low before anything asks for high, so it
// starts in a known state. GPIO 7, 8 and 11 carry the open bus and would break it as outputs; 6 is
// just below them and allowed. 27 is the last one on the header, so 28 fails, with a different
// result from that of a bus pin.
INSTANTIATE_TEST_SUITE_P(
    Lines, Bcm2835Pin,
    testing::Values(PinCase{"gpio_27_output_low_then_high", 27, PinResult::ready,
                            {"gpio_fsel 27 1", "gpio_write 27 0", "gpio_write 27 1"}},
                    PinCase{"gpio_6_below_the_bus", 6, PinResult::ready,
                            {"gpio_fsel 6 1", "gpio_write 6 0", "gpio_write 6 1"}},
                    PinCase{"gpio_7_ce1", 7, PinResult::bus_pin, {}}, PinCase{"gpio_8_ce0", 8, PinResult::bus_pin, {}},
                    PinCase{"gpio_11_sclk", 11, PinResult::bus_pin, {}},
                    PinCase{"gpio_28_not_on_the_header", 28, PinResult::failed, {}}),
    row_name);

// The indicator and the feedback pin: each output drives its own line, and
// an output that was never opened is left alone.
TEST(Bcm2835Pin, EachOutputDrivesItsOwnLine)
{
    FakeSystem system(fixture("pi3"));
    LibraryLog library;
    Bcm2835Board board(system, library);
    SpiFailure failure;
    ASSERT_TRUE(board.spi_open(at_khz(10000), failure));
    library.calls.clear();
    // Not opened yet, so this must leave no call: the list below starts with the indicator's
    // gpio_fsel.
    board.gpio_set(Output::feedback, 1);
    Message message;
    PinConfig indicator;
    indicator.line = 17;
    PinConfig feedback;
    feedback.line = 27;
    EXPECT_EQ(board.gpio_open(Output::indicator, indicator, message), PinResult::ready);
    EXPECT_EQ(board.gpio_open(Output::feedback, feedback, message), PinResult::ready);
    // The outputs are opened in one order and set in another, so a board that remembered only the
    // line opened last, or mixed up the two, would write to the wrong number.
    board.gpio_set(Output::feedback, 1);
    board.gpio_set(Output::indicator, 1);
    board.gpio_set(Output::feedback, 0);
    EXPECT_EQ(library.calls, (std::vector<std::string>{"gpio_fsel 17 1", "gpio_write 17 0", "gpio_fsel 27 1",
                                                       "gpio_write 27 0", "gpio_write 27 1", "gpio_write 17 1",
                                                       "gpio_write 27 0"}));
}

TEST(Spidev, OpensTheNodeInMode0At8BitsMsbFirstAndTheSpeedInHz)
{
    FakeSystem system(fixture("pi5"));
    SpidevBoard board(system);
    SpiFailure failure;
    ASSERT_TRUE(board.spi_open(at_khz(10000), failure)) << failure.line.text;
    // The whole log is compared, so no other device node may be opened on the way. Reads of the
    // device tree do not appear in it. 10000 kHz must reach the kernel as 10000000 Hz.
    const std::vector<std::string> expected{"open /dev/spidev0.0 cloexec rdwr", "spi mode 0", "spi bits 8",
                                            "spi lsb-first 0", "spi max-speed 10000000"};
    EXPECT_EQ(system.log, expected);
}

TEST(Spidev, EachExchangeIsOneTransferWithChipSelectHeldThroughout)
{
    FakeSystem system(fixture("pi5"));
    SpidevBoard board(system);
    SpiFailure failure;
    ASSERT_TRUE(board.spi_open(at_khz(5000), failure));
    uint8_t frame[2] = {0x88, 0x00};
    board.spi_transfer(frame, sizeof frame);
    // One line for two bytes: two transfers of one byte would let chip select go in between.
    // cs_change 0 in a single transfer means that it is released at the end of the message.
    EXPECT_EQ(system.logged("transfer"),
              std::vector<std::string>{"transfer len 2 speed 5000000 bits 8 cs_change 0 in-place"});
    // FakeSystem answers with the complement, so 0x88 turning into 0x77 shows that the received
    // bytes replace the sent ones in the caller's own buffer.
    EXPECT_EQ(frame[0], 0x77);
    EXPECT_EQ(frame[1], 0xFF);
}

TEST(Spidev, RunsAtTheSpeedAskedLaterAndSaysWhichNode)
{
    FakeSystem system(fixture("pi3"));
    system.spidev_nodes.push_back("/dev/spidev1.0");
    SpidevBoard board(system);
    SpiFailure failure;
    ASSERT_TRUE(board.spi_open(at_khz(10000, "/dev/spidev1.0"), failure));
    SpiBus bus = board.spi_bus();
    EXPECT_STREQ(bus.device, "/dev/spidev1.0");
    EXPECT_EQ(bus.clock_khz, 10000u);
    // The new speed must be both reported by spi_bus() and carried by the next transfer, here as
    // 2500000 Hz. Without the second check a board could report a speed that the bus does not run
    // at.
    board.spi_set_speed(2500);
    EXPECT_EQ(board.spi_bus().clock_khz, 2500u);
    uint8_t frame[2] = {0x88, 0x00};
    board.spi_transfer(frame, sizeof frame);
    EXPECT_EQ(system.logged("transfer"),
              std::vector<std::string>{"transfer len 2 speed 2500000 bits 8 cs_change 0 in-place"});
}

constexpr uint64_t SECOND_NS = 1000000000;

// A bus that fails now and then: the first failure is told at once, then at
// most a line a minute with the count since the last line, also when the bus
// works again by then.  Failed transfers read all ones.
TEST(Spidev, AFailedTransferReadsAllOnesAndIsToldAtMostOnceAMinute)
{
    FakeSystem system(fixture("pi5"));
    SpidevBoard board(system);
    set_board(board);   // the lines are reported through the board's syslog
    SpiFailure failure;
    ASSERT_TRUE(board.spi_open(at_khz(10000), failure));
    // Puts the clock at a given second and makes the failing transfers first, then the working
    // ones. The time is absolute, so calls have to go forward for the minute to be counted
    // rightly.
    auto transfers_at = [&](uint64_t second, int failing, int working) {
        system.now_ns = second * SECOND_NS;
        system.failing_transfers = failing;
        for (int i = 0; i < failing + working; i++) {
            uint8_t frame[2] = {0x88, 0x12};
            board.spi_transfer(frame, sizeof frame);
            // The second byte sent is 0x12, whose complement 0xED differs from 0xFF. A 0x00 would
            // come back as 0xFF from a working transfer and look just like a failed one.
            EXPECT_EQ(frame[1], i < failing ? 0xFF : 0xED) << "second " << second << ", transfer " << i;
        }
    };
    // The first failure is told at second 0 without a count. The two after it, two at second 30
    // and one at 59 make five that are held back, since the minute is not over.
    transfers_at(0, 3, 1);
    transfers_at(30, 2, 1);
    transfers_at(59, 1, 0);
    EXPECT_EQ(system.syslog_lines, std::vector<std::string>{"err SPI transfer failed: Input/output error\n"});
    // The minute is over, so this failure is told together with the five held back: 6 times. The
    // one at 61 waits again until 120, where a transfer that works brings out its line. At 121
    // nothing is left to tell. At 3600 the minute is long past, so the new failure is told at
    // once, with the count 1.
    transfers_at(60, 1, 0);
    transfers_at(61, 1, 0);
    transfers_at(120, 0, 1);
    transfers_at(121, 0, 1);
    transfers_at(3600, 1, 1);
    const std::vector<std::string> told{"err SPI transfer failed: Input/output error\n",
                                        "err SPI transfer failed 6 times: Input/output error\n",
                                        "err SPI transfer failed 1 times: Input/output error\n",
                                        "err SPI transfer failed 1 times: Input/output error\n"};
    EXPECT_EQ(system.syslog_lines, told);
}

// A failed transfer is told as every failure is: in debug mode on standard
// error, for whoever watches the terminal, otherwise in syslog.
class SpidevFailureLine : public testing::TestWithParam<bool> {};

TEST_P(SpidevFailureLine, GoesWhereTheModeSendsFailures)
{
    const bool debug_mode = GetParam();
    FakeSystem system(fixture("pi5"));
    SpidevBoard board(system);
    set_board(board);
    SpiFailure failure;
    ASSERT_TRUE(board.spi_open(at_khz(10000), failure));
    system.failing_transfers = 1;
    // debug is a global shared by all tests in this program. It is set just around the transfer
    // and put back to 0 below, or later tests would find their lines on standard error instead of
    // in syslog_lines.
    debug = debug_mode ? 1 : 0;
    const std::string err = capture_stderr([&] {
        uint8_t frame[2] = {0x88, 0x12};
        board.spi_transfer(frame, sizeof frame);
    });
    debug = 0;
    const std::string line = "SPI transfer failed: Input/output error\n";
    // Both places are checked in both modes, so a line that goes to the two at once fails as
    // surely as one that goes nowhere.
    EXPECT_EQ(err, debug_mode ? line : "");
    EXPECT_EQ(system.syslog_lines, debug_mode ? std::vector<std::string>{} : std::vector<std::string>{"err " + line});
}

INSTANTIATE_TEST_SUITE_P(Modes, SpidevFailureLine, testing::Bool(), mode_name);

TEST(Spidev, AMissingNodeFailsStartUpWithItsPathAndReason)
{
    FakeSystem system(fixture("pi5"));
    // The board waits for the node before it gives up, but on FakeSystem's clock, which jumps with
    // each sleep, so the test itself takes no such time.
    system.spidev_nodes.clear();
    SpidevBoard board(system);
    set_board(board);   // the wait is told through the board's syslog
    SpiFailure failure;
    EXPECT_FALSE(board.spi_open(at_khz(10000, "/dev/spidev2.1"), failure));
    EXPECT_STREQ(failure.line.text, "Can't open SPI device /dev/spidev2.1: No such file or directory\n");
    EXPECT_STREQ(failure.remedy.text, "No /dev/spidev2.1: turn on the kernel's SPI driver (dtparam=spi=on in "
                                      "config.txt) and reboot, or name another device with SPI_DEVICE=\n");
}

// Marks a row without a node. The test then empties the list of nodes and does not use this as a
// time.
constexpr uint64_t NEVER = UINT64_MAX;

// When the node appears, how opening it goes from then on, and what the wait and the messages must
// be.
struct NodeWaitCase {
    const char *name;
    uint64_t appears_ns;        // NEVER: the node never appears
    int error;                  // what opening it then fails with; 0: it opens
    uint64_t waited_ns;         // the clock when spi_open is done
    std::vector<std::string> told;
    const char *remedy;
};

class SpidevNode : public testing::TestWithParam<NodeWaitCase> {};

// A node that is missing is waited for (once told), up to 30 s on the board's
// clock; what then stands in the way is told with what to do about it.
TEST_P(SpidevNode, IsWaitedForAndWhatStandsInTheWayIsExplained)
{
    const NodeWaitCase &c = GetParam();
    FakeSystem system(fixture("pi3"));
    if (c.appears_ns == NEVER)
        system.spidev_nodes.clear();
    else
        system.spidev_from_ns["/dev/spidev0.0"] = c.appears_ns;
    if (c.error != 0)
        system.spidev_open_errors["/dev/spidev0.0"] = c.error;
    SpidevBoard board(system);
    set_board(board);
    SpiFailure failure;
    // Success is worked out from the row: the node has to appear and to open without an error.
    EXPECT_EQ(board.spi_open(at_khz(10000), failure), c.error == 0 && c.appears_ns != NEVER);
    // Only sleeps move this clock, so its final value is the exact time waited. A row with 0
    // proves that the board did not sleep at all.
    EXPECT_EQ(system.now_ns, c.waited_ns);
    EXPECT_EQ(system.syslog_lines, c.told);
    EXPECT_STREQ(failure.remedy.text, c.remedy);
    // Rows that open have no failure to describe. In the others the line names the last error,
    // which for a node that never came is ENOENT.
    if (c.error != 0) {
        EXPECT_EQ(failure.line.text, "Can't open SPI device /dev/spidev0.0: " + std::string(std::strerror(c.error)) + "\n");
    }
}

// The prefix "other" means that waiting is not reported as an error. There is a single line
// however long the wait is.
const std::vector<std::string> WAITED{"other Waiting for /dev/spidev0.0\n"};
const char *const NO_NODE = "No /dev/spidev0.0: turn on the kernel's SPI driver (dtparam=spi=on in config.txt) and "
                            "reboot, or name another device with SPI_DEVICE=\n";
const char *const DENIED =
    "/dev/spidev0.0: permission denied: the daemon's user needs the group spi (the package's udev rule gives it)\n";
// Expected for EBUSY and for ENXIO alike.
const char *const IN_USE = "/dev/spidev0.0 is in use by another driver\n";

// Only a missing node is waited for: EACCES, EBUSY, ENXIO and EIO end the attempt at 0 s. The
// times are exact, so the board must look again at 2 s and at 29.9 s; a fixed sleep step that does
// not divide 0.1 s would overshoot one of them. A node that appears after 2 s but cannot be opened
// gets the remedy for its error, not the one for a missing node.
INSTANTIATE_TEST_SUITE_P(
    Nodes, SpidevNode,
    testing::Values(NodeWaitCase{"there_at_once", 0, 0, 0, {}, ""},
                    NodeWaitCase{"after_2_s", 2 * SECOND_NS, 0, 2 * SECOND_NS, WAITED, ""},
                    NodeWaitCase{"just_in_time", 29900000000, 0, 29900000000, WAITED, ""},
                    NodeWaitCase{"never", NEVER, ENOENT, 30 * SECOND_NS, WAITED, NO_NODE},
                    NodeWaitCase{"denied", 0, EACCES, 0, {}, DENIED},
                    NodeWaitCase{"busy", 0, EBUSY, 0, {}, IN_USE},
                    NodeWaitCase{"no_device_behind_the_node", 0, ENXIO, 0, {}, IN_USE},
                    NodeWaitCase{"after_2_s_but_denied", 2 * SECOND_NS, EACCES, 2 * SECOND_NS, WAITED, DENIED},
                    NodeWaitCase{"other_error_no_remedy", 0, EIO, 0, {}, ""}),
    row_name);

// A daemon that is stopped while it waits stops waiting, and does not blame
// the board.
TEST(SpidevNode, AStopEndsTheWait)
{
    // Runs in a child process that ends through std::exit, so the interruption cannot carry over
    // into other tests. The checks become the exit code, as an EXPECT failing in the child would
    // not be seen by the parent.
    EXPECT_EXIT(
        {
            FakeSystem system(fixture("pi3"));
            system.spidev_nodes.clear();
            system.on_sleep = [&] {
                // The callback comes after the clock has moved, so sleeps are interrupted at 3 s.
                // The clock must still show exactly that when spi_open returns: one more sleep
                // would move it on and give exit code 1. The failure has its line but an empty
                // remedy.
                if (system.now_ns >= 3 * SECOND_NS)
                    interrupt_sleeps();
            };
            SpidevBoard board(system);
            set_board(board);
            SpiFailure failure;
            bool opened = board.spi_open(at_khz(10000), failure);
            std::exit(!opened && system.now_ns == 3 * SECOND_NS && failure.remedy.text[0] == '\0' &&
                              failure.line.text[0] != '\0'
                          ? 0
                          : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A pin asked for on a board, with the reader's SPI device and the chip's name as they would be
// configured, then the one line request expected or the reason for its absence.
struct LineCase {
    const char *name;
    const char *board;
    const char *spi_device;
    const char *chip;           // GPIO_CHIP=
    unsigned line;
    PinResult result;
    std::string request;        // the line request sent, or empty
    std::string reason;
};

class SpidevPin : public testing::TestWithParam<LineCase> {};

TEST_P(SpidevPin, IsALineOfTheRightChip)
{
    const LineCase &c = GetParam();
    FakeSystem system(fixture(c.board));
    system.spidev_nodes.push_back("/dev/spidev1.0");
    // Three chips with different labels and sizes, present on every board of the rows. Only the
    // label pinctrl-rp1 marks the one that has the Pi 5's header pins, so a board that took the
    // first chip would ask the wrong one.
    system.gpio_chips["/dev/gpiochip0"] = {"gpio-brcmstb@107d508500", 32};
    system.gpio_chips["/dev/gpiochip4"] = {"pinctrl-rp1", 54};
    system.gpio_chips["/dev/gpiochip9"] = {"my-expander", 16};
    SpidevBoard board(system);
    SpiFailure failure;
    ASSERT_TRUE(board.spi_open(at_khz(10000, c.spi_device), failure));
    Message message;
    PinConfig pin;
    pin.line = c.line;
    pin.chip = c.chip;
    EXPECT_EQ(board.gpio_open(Output::indicator, pin, message), c.result);
    std::vector<std::string> requests = system.logged("gpio request");
    // An empty request in the row means that no line may be requested at all, not that an empty
    // one is sent.
    EXPECT_EQ(requests, c.request.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.request});
    EXPECT_EQ(message.text, c.reason);
    if (c.result == PinResult::ready) {
        board.gpio_set(Output::indicator, 1);
        board.gpio_set(Output::indicator, 0);
        // The bits count the lines within the request, not on the chip. With one line requested it
        // is bit 0, whether that line is GPIO 17 or 3.
        const std::vector<std::string> levels{"gpio set bits 0x1 mask 0x1", "gpio set bits 0x0 mask 0x1"};
        EXPECT_EQ(system.logged("gpio set"), levels);
    }
    // Only the line stays open.
    EXPECT_EQ(system.logged("open /dev/gpiochip").size(), system.logged("close /dev/gpiochip").size());
}

// Has to match, word for word, what FakeSystem::ioctl logs for a line request, so a change of that
// text must be made here as well.
std::string request(const char *chip, unsigned line)
{
    // One line, GPIO_V2_LINE_FLAG_OUTPUT, the output value attribute low for it.
    return std::string("gpio request ") + chip + " lines 1 offset " + std::to_string(line) +
           " flags 0x8 consumer tagwatch attr 2 values 0x0 mask 0x1";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SpidevPin,
    testing::Values(
        LineCase{"pi5_header_pin", "pi5", nullptr, nullptr, 17, PinResult::ready, request("/dev/gpiochip4", 17), ""},
        LineCase{"pi5_ce0_breaks_the_bus", "pi5", nullptr, nullptr, 8, PinResult::bus_pin, "", ""},
        LineCase{"pi5_sclk_breaks_the_bus", "pi5", nullptr, nullptr, 11, PinResult::bus_pin, "", ""},
        LineCase{"pi5_gpio_8_free_with_the_reader_on_spi1", "pi5", "/dev/spidev1.0", nullptr, 8, PinResult::ready,
                 request("/dev/gpiochip4", 8), ""},
        LineCase{"chip_by_label", "rk3399", nullptr, "my-expander", 3, PinResult::ready,
                 request("/dev/gpiochip9", 3), ""},
        LineCase{"chip_by_path", "rk3399", nullptr, "/dev/gpiochip0", 30, PinResult::ready,
                 request("/dev/gpiochip0", 30), ""},
        LineCase{"line_beyond_the_chip", "rk3399", nullptr, "my-expander", 16, PinResult::failed, "",
                 "the GPIO chip has 16 lines"},
        LineCase{"unknown_label", "rk3399", nullptr, "nothing", 3, PinResult::failed, "",
                 "no GPIO chip labelled nothing"},
        LineCase{"missing_chip_path", "rk3399", nullptr, "/dev/gpiochip7", 3, PinResult::failed, "",
                 "/dev/gpiochip7: No such file or directory"}),
    row_name);

TEST(SpidevPin, WithoutAPinControllerOfAPiTheChipMustBeNamed)
{
    FakeSystem system(fixture("rk3399"));
    system.gpio_chips["/dev/gpiochip0"] = {"gpio0", 32};
    SpidevBoard board(system);
    SpiFailure failure;
    ASSERT_TRUE(board.spi_open(at_khz(10000), failure));
    Message message;
    PinConfig pin;
    pin.line = 8;
    EXPECT_EQ(board.gpio_open(Output::indicator, pin, message), PinResult::failed);
    EXPECT_STREQ(message.text, "no Raspberry Pi pin controller here; GPIO_CHIP= names the GPIO chip");
    EXPECT_TRUE(system.logged("gpio request").empty());
}

bool dev_mem_mapped()
{
    // The kernel lists each mapping of this process here, with the path of the file behind it, so
    // a mapping of /dev/mem shows by its name.
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("/dev/mem") != std::string::npos;
}

// With the real library and the real system calls: a machine that is not a
// Raspberry Pi never gets its /dev/mem mapped.
TEST(Bcm2835Board, TheRealLibraryIsNeverInitialisedOffAPi)
{
    LinuxSystem system;
    LibBcm2835 library;
    const std::string rk3399 = fixture("rk3399");
    // The third argument replaces the path of the compatible list, so the board believes it is on
    // an rk3399 whatever machine runs the test. Everything else goes to the real system, where a
    // wrong decision would really try to map /dev/mem.
    Bcm2835Board board(system, library, rk3399.c_str());
    SpiFailure failure;
    debug = 1;   // the reason on standard error, not in this machine's syslog
    EXPECT_FALSE(board.spi_open(at_khz(10000), failure));
    debug = 0;
    EXPECT_FALSE(dev_mem_mapped());
}

// The real clock goes on at least as far as the daemon slept.
TEST(LinuxSystem, TheMonotonicClockCountsTheTimeSlept)
{
    LinuxSystem system;
    const uint64_t before = system.monotonic_ns();
    system.sleep_us(2000);
    // 2000 us are 2000000 ns. There is no upper limit, since a sleep may last longer on a busy
    // machine.
    EXPECT_GE(system.monotonic_ns() - before, 2000000u);
}

} // namespace
