// The simulated Pi's real cases: SPI0 without its mapping, the devices of
// the kernel (the firmware's mailbox, /dev/mem strict or not, the kernel's
// SPI0 controller and its spidev nodes, now or later, the device tree as
// given with its SPI0 node and ranges), and a bus that garbles above a clock.
#include "bcm2835_board.h"
#include "bcm2835_model.h"
#include "chosen_board.h"
#include "device_tree.h"
#include "linux_model.h"
#include "reader.h"
#include "row_name.h"
#include "stderr_capture.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using sim::Scenario;
using sim::SimBoard;

namespace {

// One driver call to try on a board without SPI0. It takes the model as an argument because the
// test builds a new board for each board line and hands over that board's model.
struct UnmappedCall {
    const char *name;
    std::function<void(sim::Bcm2835Model &)> call;
};

class WithoutSpi0 : public testing::TestWithParam<UnmappedCall> {};

// SPI0 not mapped: each call that reaches its registers ends the process,
// as the real library would, so that a missed check cannot pass unseen.
TEST_P(WithoutSpi0, EverySpiRegisterAccessIsAFault)
{
    // Two ways to lack SPI0: with gpiomem init() still succeeds and gives the GPIO, with
    // mem=refused it fails altogether. The SPI calls must end the process in both.
    for (const char *line : {"board gpiomem\n", "board mem=refused\n"}) {
        SimBoard b(scenario_from(line));
        (void)capture_stderr([&] { (void)b.bcm2835().init(); });
        // spi_begin() reports the missing mapping by returning 0. A driver that goes on regardless
        // runs into the fault tested next.
        EXPECT_EQ(b.bcm2835().spi_begin(), 0) << line;
        // The call runs in a child process and its stderr is matched against the text, so this
        // process lives on to try the second board line.
        EXPECT_DEATH(GetParam().call(b.bcm2835()), "without SPI0 mapped") << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, WithoutSpi0,
    testing::Values(
        UnmappedCall{"data_mode", [](sim::Bcm2835Model &m) { m.spi_setDataMode(SPI_MODE0); }},
        UnmappedCall{"clock_divider", [](sim::Bcm2835Model &m) { m.spi_setClockDivider(26); }},
        UnmappedCall{"chip_select", [](sim::Bcm2835Model &m) { m.spi_chipSelect(SPI_CS0); }},
        UnmappedCall{"chip_select_polarity",
                     [](sim::Bcm2835Model &m) { m.spi_setChipSelectPolarity(SPI_CS0, CS_ACTIVE_LOW); }},
        UnmappedCall{"transfer",
                     [](sim::Bcm2835Model &m) {
                         // The transfer writes the received bytes over the sent ones, hence a
                         // writable array and not a literal.
                         char frame[2] = {0, 0};
                         m.spi_transfern(frame, sizeof frame);
                     }}),
    row_name);

// The plain test may share the fixture's name, since the parameterized suite is registered as
// Calls/WithoutSpi0.
TEST(WithoutSpi0, GpiomemStillGivesTheGpioAndARefusedDevMemNothing)
{
    SimBoard gpiomem(scenario_from("board gpiomem\n"));
    EXPECT_EQ(gpiomem.bcm2835().init(), 1) << "the GPIO through /dev/gpiomem";
    gpiomem.bcm2835().gpio_fsel(17, GPIO_FSEL_OUTP);
    gpiomem.bcm2835().gpio_write(17, 1);
    EXPECT_EQ(gpiomem.gpio_level(17), 1);
    EXPECT_NE(gpiomem.devices().geteuid(), 0u) << "not root";

    SimBoard refused(scenario_from("board mem=refused\n"));
    // Starts at the value of success, so that the 0 expected below can come from init() alone.
    int status = 1;
    EXPECT_EQ(capture_stderr([&] { status = refused.bcm2835().init(); }),
              "bcm2835_init: mmap failed: Operation not permitted\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(refused.devices().geteuid(), 0u) << "root, whom the kernel refuses";
}

// One mapping of /dev/mem: offset is the physical address, length the bytes from there, and
// refused tells whether mmap must fail with EPERM on this board.
struct StrictCase {
    const char *name;
    std::string board;
    uint64_t offset;
    size_t length;
    bool refused;
};

class DevMem : public testing::TestWithParam<StrictCase> {};

// /dev/mem opens for root.  A kernel that refuses it (mem=refused) refuses
// every mapping; a strict one what overlaps a page that a driver has
// claimed: the pin controller's always, SPI0's once the kernel's driver has
// it.
TEST_P(DevMem, MapsWhatTheKernelAllows)
{
    const StrictCase &c = GetParam();
    SimBoard b(scenario_from(c.board));
    sim::LinuxModel &devices = b.devices();
    int fd = devices.open("/dev/mem", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    // Cleared so that the EPERM checked below cannot be left over from an earlier call.
    errno = 0;
    void *mapped = devices.mmap(nullptr, c.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, c.offset);
    if (c.refused) {
        EXPECT_EQ(mapped, MAP_FAILED);
        EXPECT_EQ(errno, EPERM);
    } else {
        ASSERT_NE(mapped, MAP_FAILED);
        EXPECT_EQ(devices.munmap(mapped, c.length), 0);
    }
    EXPECT_EQ(devices.close(fd), 0);
    char request[64];
    // The log holds the offset in lower-case hexadecimal, such as "mmap /dev/mem 0x20204000", for
    // a refused mapping too. It is still the last entry after munmap and close, so these two must
    // add none.
    std::snprintf(request, sizeof request, "mmap /dev/mem 0x%" PRIx64, c.offset);
    EXPECT_EQ(devices.requests().back(), request);
}

// Under mem=strict the overlap decides. The block from 0x20000000 of 0x01000000 bytes contains the
// pin controller's page at 0x20200000 and is refused, while SPI0's page at 0x20204000 lies outside
// that page and maps until kernel-spi claims it. The Pi 4 rows repeat this with its block at
// 0xFE000000.
INSTANTIATE_TEST_SUITE_P(
    Mappings, DevMem,
    testing::Values(StrictCase{"lax_kernel_spi0_page", "", 0x20204000, 4096, false},
                    StrictCase{"refusing_kernel_spi0_page", "board mem=refused\n", 0x20204000, 4096, true},
                    StrictCase{"spi0_page_unclaimed", "board mem=strict\n", 0x20204000, 4096, false},
                    StrictCase{"whole_block", "board mem=strict\n", 0x20000000, 0x01000000, true},
                    StrictCase{"gpio_page", "board mem=strict\n", 0x20200000, 4096, true},
                    StrictCase{"spi0_page_of_the_kernels_driver", "board mem=strict\nboard kernel-spi\n", 0x20204000,
                               4096, true},
                    StrictCase{"pi4_whole_block", "board soc=bcm2711\nboard mem=strict\n", 0xFE000000, 0x01800000,
                               true},
                    StrictCase{"pi4_spi0_page", "board soc=bcm2711\nboard mem=strict\n", 0xFE204000, 4096, false},
                    StrictCase{"lax_kernel_whole_block", "", 0x20000000, 0x01000000, false}),
    row_name);

// The library asks for the peripherals as one block, which takes in the claimed pin controller, so
// it gets nothing, although SPI0's page by itself could be mapped on the same board.
TEST(DevMem, AStrictKernelLeavesTheLibraryNoBlockToMap)
{
    SimBoard b(scenario_from("board mem=strict\n"));
    int status = 1;
    EXPECT_EQ(capture_stderr([&] { status = b.bcm2835().init(); }),
              "bcm2835_init: mmap failed: Operation not permitted\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(b.bcm2835().spi_begin(), 0);
}

// What the device tree of a board must yield: whether SPI0's node is enabled, and the address and
// size of the peripheral block, both 0 where none is found.
struct TreeCase {
    const char *name;
    std::string board;
    bool node_enabled;
    uint64_t base;
    uint64_t size;
};

class DeviceTreeNodes : public testing::TestWithParam<TreeCase> {};

// The soc node's ranges and SPI0's node as the back ends read them.
TEST_P(DeviceTreeNodes, GiveThePeripheralsAndSpi0sStatus)
{
    const TreeCase &c = GetParam();
    SimBoard b(scenario_from(c.board));
    EXPECT_EQ(spi0_node_enabled(b.devices()), c.node_enabled);
    // An enabled node is enough for SPI0 to count as the kernel's, even though no row has a
    // kernel-spi line and so no driver has bound yet.
    EXPECT_EQ(kernel_owns_spi0(b.devices()), c.node_enabled);
    PeripheralBlock block = peripheral_block(b.devices(), Compatible(b.devices(), DEVICE_TREE_COMPATIBLE));
    EXPECT_EQ(block.base, c.base);
    EXPECT_EQ(block.size, c.size);
}

// In the last row the board line enables the node, yet a bcm2712 must report neither an enabled
// SPI0 nor a peripheral block.
INSTANTIATE_TEST_SUITE_P(
    Boards, DeviceTreeNodes,
    testing::Values(TreeCase{"pi1_no_node", "", false, 0x20000000, 0x01000000},
                    TreeCase{"pi1_node_okay", "board spi0-node=okay\n", true, 0x20000000, 0x01000000},
                    TreeCase{"pi3_node_disabled", "board soc=bcm2837\nboard spi0-node=disabled\n", false, 0x3F000000,
                             0x01000000},
                    TreeCase{"pi4_node_okay", "board soc=bcm2711\nboard spi0-node=okay\n", true, 0xFE000000,
                             0x01800000},
                    TreeCase{"pi5_none", "board soc=bcm2712\nboard spi0-node=okay\n", false, 0, 0}),
    row_name);

// The kernel's driver binding SPI0 some seconds after power-on: its
// controller and the spidev nodes appear then, not before.
TEST(Devices, AControllerThatComesLaterAppearsWithItsNodes)
{
    SimBoard b(scenario_from("board soc=bcm2837\nboard spi0-node=okay\nboard kernel-spi-after=2\n"));
    sim::LinuxModel &devices = b.devices();
    char target[64] = {};
    errno = 0;
    EXPECT_LT(devices.open("/dev/spidev0.0", O_RDWR), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_LT(devices.readlink("/sys/class/spi_master/spi0/device", target, sizeof target), 0);
    // The two sleeps close in on the limit of 2 s: after 1999000 us the node must still be
    // missing, and 1000 us later, at exactly 2000000 us, it must be there.
    b.sleep_us(1999000);
    EXPECT_LT(devices.open("/dev/spidev0.0", O_RDWR), 0);
    b.sleep_us(1000);
    EXPECT_GE(devices.open("/dev/spidev0.0", O_RDWR), 0);
    EXPECT_GE(devices.open("/dev/spidev0.1", O_RDWR), 0);
    // readlink returns the length of the target without a terminator: "../../../" has 9 characters
    // and "3f204000.spi" has 12, which makes 21.
    EXPECT_EQ(devices.readlink("/sys/class/spi_master/spi0/device", target, sizeof target), 21);
}

struct SpidevCase {
    const char *name;
    std::string board;
    int error;   // of opening /dev/spidev0.0; 0: it opens
};

class SpidevNodes : public testing::TestWithParam<SpidevCase> {};

TEST_P(SpidevNodes, OpenOrFailAsTheBoardSays)
{
    const SpidevCase &c = GetParam();
    SimBoard b(scenario_from(c.board));
    errno = 0;
    int fd = b.devices().open("/dev/spidev0.0", O_RDWR);
    // Folds both results into one number to compare: the errno of a failed open, or 0 for any
    // descriptor.
    EXPECT_EQ(fd < 0 ? errno : 0, c.error);
}

// A board that says nothing of SPI0 has its nodes. Once the spi0-node is named, okay or disabled,
// they are gone until kernel-spi brings the driver, and a spidev= line overrides what kernel-spi
// would give.
INSTANTIATE_TEST_SUITE_P(
    Boards, SpidevNodes,
    testing::Values(SpidevCase{"board_says_nothing", "", 0}, SpidevCase{"kernel_spi", "board kernel-spi\n", 0},
                    SpidevCase{"node_before_its_driver", "board spi0-node=okay\n", ENOENT},
                    SpidevCase{"node_disabled", "board spi0-node=disabled\n", ENOENT},
                    SpidevCase{"node_and_driver", "board spi0-node=okay\nboard kernel-spi\n", 0},
                    SpidevCase{"missing", "board kernel-spi\nboard spidev=missing\n", ENOENT},
                    SpidevCase{"denied", "board kernel-spi\nboard spidev=denied\n", EACCES},
                    SpidevCase{"busy", "board kernel-spi\nboard spidev=busy\n", EBUSY},
                    SpidevCase{"pi5_missing", "board soc=bcm2712\nboard spidev=missing\n", ENOENT}),
    row_name);

struct MailboxCase {
    const char *name;
    std::string board;
    uint32_t core_khz;   // what the firmware answers; 0: no /dev/vcio
};

class Mailbox : public testing::TestWithParam<MailboxCase> {};

// The back end's own question through the simulated /dev/vcio.
TEST_P(Mailbox, AnswersTheCoreClockOfTheSocOrTheBoard)
{
    SimBoard b(scenario_from(GetParam().board));
    EXPECT_EQ(firmware_core_clock_khz(b.devices()), GetParam().core_khz);
}

// firmware-clock is given in MHz and the answer is in kHz, so 550 becomes 550000. Without that
// line the SoC decides, as in the first two rows.
INSTANTIATE_TEST_SUITE_P(Boards, Mailbox,
                         testing::Values(MailboxCase{"pi1", "", 250000},
                                         MailboxCase{"pi3", "board soc=bcm2837\n", 400000},
                                         MailboxCase{"pi4_at_550", "board soc=bcm2711\nboard firmware-clock=550\n",
                                                     550000},
                                         MailboxCase{"pi5_has_none", "board soc=bcm2712\n", 0}),
                         row_name);

TEST(Devices, TheKernelsSpi0ControllerShowsOnlyWithKernelSpi)
{
    // The temporary board lives until the end of the full expression, so the devices it hands out
    // stay valid during the call.
    EXPECT_FALSE(kernel_owns_spi0(SimBoard(scenario_from("board soc=bcm2837\n")).devices()));
    SimBoard pi3(scenario_from("board soc=bcm2837\nboard kernel-spi\n"));
    EXPECT_TRUE(kernel_owns_spi0(pi3.devices()));
    // Zeroed because readlink writes no terminator; the untouched bytes after the 21 written ones
    // end the string for the comparison below.
    char target[64] = {};
    ASSERT_EQ(pi3.devices().readlink("/sys/class/spi_master/spi0/device", target, sizeof target), 21);
    EXPECT_STREQ(target, "../../../3f204000.spi");
    EXPECT_FALSE(kernel_owns_spi0(SimBoard(scenario_from("board soc=bcm2712\nboard kernel-spi\n")).devices()))
        << "the Pi 5's SPI0 is the RP1's";
}

TEST(Devices, TheDeviceTreeIsTheOneGiven)
{
    // Commas stand both inside a name and between names: this value holds raspberrypi,4-model-b
    // and brcm,bcm2838.
    SimBoard given(scenario_from("board soc=bcm2711\nboard compatible=raspberrypi,4-model-b,brcm,bcm2838\n"));
    Compatible compatible(given.devices(), DEVICE_TREE_COMPATIBLE);
    EXPECT_TRUE(compatible.names("brcm,bcm2838"));
    // The given list replaces the one that the SoC would supply and is not added to it; the board
    // without a compatible line, further down, does have brcm,bcm2711.
    EXPECT_FALSE(compatible.names("brcm,bcm2711"));
    EXPECT_TRUE(is_raspberry_pi(compatible));
    SimBoard soc(scenario_from("board soc=bcm2711\n"));
    EXPECT_TRUE(Compatible(soc.devices(), DEVICE_TREE_COMPATIBLE).names("brcm,bcm2711"));
}

// The FIFO filled with 64 different bytes and read back.
std::vector<uint8_t> round_trip(SimBoard &b)
{
    using namespace reader;
    // Empties the FIFO first; bytes left in it would shift everything read back and make good
    // bytes look garbled.
    wr(b, FIFOLevelReg, 0x80);
    // The values run 1, 5, 9 up to 63 * 4 + 1 = 253, so they all fit a byte and no two are equal.
    // garbled() computes the same formula again, so change both together.
    for (unsigned i = 0; i < 64; i++)
        wr(b, FIFODataReg, static_cast<uint8_t>(i * 4 + 1));
    std::vector<uint8_t> back;
    for (unsigned i = 0; i < 64; i++)
        back.push_back(rd(b, FIFODataReg));
    return back;
}

// Bytes that differ, and whether each differs in a single bit.
unsigned garbled(const std::vector<uint8_t> &back, bool &single_bits)
{
    unsigned differ = 0;
    // Set here whatever the caller passed in, and left true when no byte differs, so it means
    // something only together with the count.
    single_bits = true;
    for (unsigned i = 0; i < back.size(); i++) {
        uint8_t flipped = static_cast<uint8_t>(back[i] ^ (i * 4 + 1));
        if (flipped != 0) {
            differ++;
            // Clearing the lowest set bit leaves zero only if it was the sole one: 0x08 & 0x07 is
            // 0, but 0x0C & 0x0B is 0x08.
            single_bits = single_bits && (flipped & (flipped - 1)) == 0;
        }
    }
    return differ;
}

TEST(Garble, AboveTheClockSomeBitsReadBackFlippedTheSameInEveryRun)
{
    const Scenario s = scenario_from("board garble-above=5000\n");
    SimBoard first(s), second(s);
    setup_bus(first);   // 9615 kHz
    setup_bus(second);
    std::vector<uint8_t> back = round_trip(first);
    bool single_bits = false;
    EXPECT_EQ(garbled(back, single_bits), 8u) << "a byte in eight";
    EXPECT_TRUE(single_bits);
    // Each board is on its first round trip here, with the same transfers behind it, so the flips
    // have to agree byte for byte.
    EXPECT_EQ(round_trip(second), back) << "the same bits in every run";
    // The core clock of 250000 kHz divided by 50 is exactly the 5000 of the scenario. Garbling
    // starts above that value, not at it, so every byte must come back intact.
    first.bcm2835().spi_setClockDivider(50);   // 5000 kHz
    EXPECT_EQ(garbled(round_trip(first), single_bits), 0u);
}

TEST(Garble, AWireThatComesLooseLaterGarblesFromThen)
{
    // The number before the board line is its time in seconds, so the bus works at full clock for
    // the first second and the fault arrives during the run.
    SimBoard b(scenario_from("1 board garble-above=5000\n2 end\n"));
    std::FILE *trace = std::tmpfile();
    ASSERT_NE(trace, nullptr);
    // Set before the clock moves, so that the event at one second is written to the trace.
    b.set_trace_file(trace);
    setup_bus(b);
    bool single_bits = false;
    EXPECT_EQ(garbled(round_trip(b), single_bits), 0u);
    b.sleep_us(1000000);
    EXPECT_EQ(garbled(round_trip(b), single_bits), 8u);
    // The stream was being written; C requires a repositioning such as this before the same stream
    // is read.
    std::rewind(trace);
    char line[128] = {};
    bool traced = false;
    // Reads to the end of the trace and keeps a match once found. The whole line must agree,
    // including the time with six decimals and the newline that fgets leaves in.
    while (std::fgets(line, sizeof line, trace) != nullptr)
        traced = traced || std::string(line) == "1.000000 board garble-above=5000\n";
    EXPECT_TRUE(traced);
    std::fclose(trace);
}

} // namespace
