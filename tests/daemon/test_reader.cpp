// The reader on every board: the back end each board gets and its start-up
// line, the whole daemon through the spidev back end and its device nodes,
// the Raspberry Pi 5, SPI0 that cannot be had, what answers at start-up, a
// bus that garbles, a brown-out, and a bus with nothing on it.

#include "daemon_harness.h"
#include "mfrc522.h"
#include "linux_model.h"
#include "reader.h"
#include "row_name.h"
#include "sim_setup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

namespace {

const std::string DOOR = "[04a1b2c3]";

sim::TagSpec door()
{
    return sim::make_tag("door", {0x04, 0xa1, 0xb2, 0xc3}, sim::Memory::classic);
}

sim::TagSpec sticker()
{
    return sim::make_tag("sticker", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, sim::Memory::ultralight);
}

// The requests that set the devices up, one a line, and the count of transfers.
void put_devices(sim::SimBoard &board, int fd)
{
    std::string text;
    for (const std::string &request : board.devices().requests())
        text += request + "\n";
    put_result(fd, text + "transfers " + std::to_string(board.devices().transfers() > 0 ? 1 : 0) + "\n" +
                       (board.chose_bcm2835() ? "bcm2835\n" : "spidev\n"));
}

// The SPI0 clock divider the run ended with.
void put_divider(sim::SimBoard &board, int fd)
{
    put_result(fd, std::to_string(board.clock_divider()));
}

// A known tag alone, a new one alone, then both at once; the clock holds
// while the known tag's command runs, so that it always ends in time.
sim::Scenario known_new_and_both()
{
    sim::Scenario scenario = scenario_of(
        {{door(), 0.5, 1.5}, {sticker(), 2.0, 3.0}, {door(), 4.0, 5.0}, {sticker(), 4.0, 6.0}}, 7.0);
    for (double at : {1.0, 4.5})
        insert_event(scenario, wait_command_at(at));
    return scenario;
}

struct BackEndCase {
    const char *name;
    std::string config;
    std::string soc;
    std::vector<std::string> requests;
};

class SpidevBackEnd : public testing::TestWithParam<BackEndCase> {};

TEST_P(SpidevBackEnd, HandlesKnownAndNewTagsAloneAndTogether)
{
    const BackEndCase &c = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + c.config + "GPIO=17\nNEW_TAG_PATH=" + dir.path() + "\n" + DOOR + " true\n";
    run.scenario = known_new_and_both();
    run.scenario.soc = c.soc;
    run.after_loop = put_devices;
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    std::string expected;
    for (const std::string &request : c.requests)
        expected += request + "\n";
    EXPECT_EQ(o.result, expected + "transfers 1\nspidev\n");
    EXPECT_EQ(o.reader, "daemon.info Reader: MFRC522 version 2.0\n");
    EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. " + DOOR), 2) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "daemon.info New tag: type=4400 SNlen=7 SN=[04112233445566]"), 2) << o.syslog;
    EXPECT_EQ(dir.read("04112233445566.txt").substr(0, 4), "00: ");
    EXPECT_EQ(count_lines(o.syslog, "daemon.err"), 0) << o.syslog;
}

const std::vector<std::string> SPI0_AT_10_MHZ = {
    "open /dev/spidev0.0", "spi mode 0", "spi bits 8", "spi lsb-first 0", "spi max-speed 10000000",
};

std::vector<std::string> with_pin(std::vector<std::string> requests)
{
    requests.push_back("open /dev/gpiochip0");
    requests.push_back("gpio line 17 output low consumer tagwatch");
    return requests;
}

INSTANTIATE_TEST_SUITE_P(
    Boards, SpidevBackEnd,
    testing::Values(BackEndCase{"pi3_by_spi_device", "SPI_DEVICE=/dev/spidev0.0\n", "bcm2837", with_pin(SPI0_AT_10_MHZ)},
                    BackEndCase{"pi5_by_its_device_tree", "", "bcm2712", with_pin(SPI0_AT_10_MHZ)},
                    BackEndCase{"pi5_chip_named", "GPIO_CHIP=pinctrl-rp1\nSPI_SPEED=5000\n", "bcm2712",
                                with_pin({"open /dev/spidev0.0", "spi mode 0", "spi bits 8", "spi lsb-first 0",
                                          "spi max-speed 5000000"})}),
    row_name);

TEST(SpidevBackEnd, TheIndicatorPinFollowsEachHandledTag)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + "GPIO=17\n" + DOOR + " true\n";
    run.scenario = scenario_of({{door(), 0.5, 1.5}}, 2.0);
    run.scenario.soc = "bcm2712";
    run.after_loop = [](sim::SimBoard &board, int fd) {
        put_result(fd, std::to_string(board.gpio_level(17)));
    };
    run.observe = true;
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_NE(o.result.find("SELECT\ngpio 17 1\nHLTA\ngpio 17 0\n"), std::string::npos) << o.result;
    EXPECT_EQ(o.result.back(), '0') << "low once the tag is halted";
}

TEST(SpidevBackEnd, AMissingDeviceEndsStartUp)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + "SPI_DEVICE=/dev/spidev1.0\n";
    run.args = {"-d"};
    run.passes = 0;
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(count_lines(o.syslog, "daemon.err Can't open SPI device /dev/spidev1.0: No such file or directory"), 1)
        << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. SPI_DEVICE=/dev/spidev1.0"), 1) << o.syslog;
}

// The lines of a report that are not "Found param." lines.
std::string without_found_param(const std::string &log)
{
    std::istringstream lines(log);
    std::string rest;
    for (std::string line; std::getline(lines, line);)
        if (line.find("Found param. ") == std::string::npos)
            rest += line + "\n";
    return rest;
}

// The tags and events of a run on the board of these board lines.
sim::Scenario on_board(const sim::Scenario &run, const std::string &board_lines)
{
    sim::Scenario board = scenario_from(board_lines);
    board.tags = run.tags;
    board.events = run.events;
    return board;
}

struct ChoiceCase {
    const char *name;
    std::string config;
    std::string board;       // scenario board lines
    std::string line;        // the start-up line of the bus
    bool bcm2835;            // else spidev
};

class BackEndChoice : public testing::TestWithParam<ChoiceCase> {};

// Each board gets its back end, says which at start-up, and handles a tag
// with the indicator pin through it: through the GPIO character device
// wherever spidev drives the bus, and the mailbox asked where /dev/mem does.
TEST_P(BackEndChoice, SaysWhichBusAndHandlesATagThroughIt)
{
    const ChoiceCase &c = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + c.config + "GPIO=17\n" + DOOR + " true\n";
    run.scenario = on_board(scenario_of({{door(), 0.5, 1.5}}, 2.0), c.board);
    insert_event(run.scenario, wait_command_at(1.0));
    run.observe = true;
    run.after_loop = put_devices;
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(o.bus, "daemon.info " + c.line);
    EXPECT_EQ(o.reader, "daemon.info Reader: MFRC522 version 2.0\n");
    EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. " + DOOR + " true"), 1) << o.syslog;
    EXPECT_EQ(without_found_param(o.syslog), "");
    EXPECT_EQ(count_lines(o.result, "gpio 17 1"), 1) << o.result;
    EXPECT_EQ(count_lines(o.result, "gpio line 17 output low consumer tagwatch"), c.bcm2835 ? 0 : 1) << o.result;
    EXPECT_EQ(count_lines(o.result, "vcio clock 4"), c.bcm2835 ? 1 : 0) << o.result;
    EXPECT_EQ(o.result.substr(o.result.rfind('\n', o.result.size() - 2) + 1), c.bcm2835 ? "bcm2835\n" : "spidev\n");
}

const std::string SPIDEV_AT_10_MHZ = "Reader on /dev/spidev0.0 (kernel SPI driver), at most 10000 kHz\n";

INSTANTIATE_TEST_SUITE_P(
    Boards, BackEndChoice,
    testing::Values(
        ChoiceCase{"pi3_by_spi_device", "SPI_DEVICE=/dev/spidev0.0\n", "board soc=bcm2837\n", SPIDEV_AT_10_MHZ, false},
        ChoiceCase{"pi3_kernel_driver_on_spi0", "", "board soc=bcm2837\nboard kernel-spi\n", SPIDEV_AT_10_MHZ, false},
        ChoiceCase{"pi4_kernel_driver_on_spi0", "SPI_SPEED=5000\n", "board soc=bcm2711\nboard kernel-spi\n",
                   "Reader on /dev/spidev0.0 (kernel SPI driver), at most 5000 kHz\n", false},
        ChoiceCase{"pi1_plain", "", "", "Reader on SPI0 through /dev/mem, 9615 kHz (divider 26)\n", true},
        ChoiceCase{"pi4_plain", "", "board soc=bcm2711\n", "Reader on SPI0 through /dev/mem, 10000 kHz (divider 50)\n",
                   true},
        ChoiceCase{"pi4_firmware_at_550_mhz", "", "board soc=bcm2711\nboard firmware-clock=550\n",
                   "Reader on SPI0 through /dev/mem, 9821 kHz (divider 56)\n", true},
        ChoiceCase{"pi4_named_bcm2838", "", "board soc=bcm2711\nboard compatible=raspberrypi,4-model-b,brcm,bcm2838\n",
                   "Reader on SPI0 through /dev/mem, 10000 kHz (divider 50)\n", true},
        ChoiceCase{"pi5", "", "board soc=bcm2712\n", SPIDEV_AT_10_MHZ, false},
        ChoiceCase{"no_pi", "", "board compatible=radxa,rock-pi-4b,rockchip,rk3399\n", SPIDEV_AT_10_MHZ, false}),
    row_name);

struct RefusedCase {
    const char *name;
    std::string board;
    std::vector<std::string> args;
    std::string syslog;
    std::string err;
};

class Spi0Refused : public testing::TestWithParam<RefusedCase> {};

// SPI0 that cannot be had ends start-up with its reason and what to do.  The
// simulated library faults on any SPI access then (status 134), so status 1
// says that none was made.
TEST_P(Spi0Refused, EndsStartUpWithTheRemedyAndNoSpiAccess)
{
    const RefusedCase &c = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + "GPIO=17\n";
    run.scenario = scenario_from(c.board);
    run.args = c.args;
    run.passes = 0;
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.syslog, "daemon.info Found param. GPIO=17\n" + c.syslog);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.bus, "");
}

const std::string NO_INIT = "daemon.err Can't init bcm2835!\n";
const std::string NEEDS_ROOT =
    "SPI0 through /dev/mem needs root; or turn on the kernel's SPI driver (dtparam=spi=on) to use /dev/spidev0.0\n";
const std::string REFUSED = "SPI0 through /dev/mem: the kernel refuses /dev/mem (Operation not permitted); give SPI0 "
                            "to the kernel (dtparam=spi=on on Raspberry Pi OS; on other kernels, an SPI0 node with a "
                            "spidev device), or boot with iomem=relaxed\n";
const std::string LIBRARY_REFUSED = "bcm2835_init: mmap failed: Operation not permitted\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Spi0Refused,
    testing::Values(RefusedCase{"not_root", "board gpiomem\n", {}, NO_INIT + "daemon.err " + NEEDS_ROOT, ""},
                    RefusedCase{"not_root_in_debug_mode", "board gpiomem\n", {"-d"}, NO_INIT, NEEDS_ROOT},
                    RefusedCase{"kernel_refuses", "board mem=refused\n", {}, NO_INIT + "daemon.err " + REFUSED,
                                LIBRARY_REFUSED},
                    RefusedCase{"kernel_refuses_in_debug_mode", "board mem=refused\n", {"-d"}, NO_INIT,
                                LIBRARY_REFUSED + REFUSED},
                    // Such a kernel lets SPI0's page alone be mapped, which no
                    // driver has claimed: only the whole block tells.
                    RefusedCase{"strict_kernel", "board mem=strict\n", {}, NO_INIT + "daemon.err " + REFUSED,
                                LIBRARY_REFUSED},
                    RefusedCase{"strict_kernel_of_a_pi4", "board soc=bcm2711\nboard mem=strict\n", {},
                                NO_INIT + "daemon.err " + REFUSED, LIBRARY_REFUSED},
                    RefusedCase{"init_fails_as_root", "board init-fails\n", {}, NO_INIT,
                                "bcm2835_init: Unable to open /dev/mem: Permission denied\n"}),
    row_name);

struct SpidevStartCase {
    const char *name;
    std::string board;
    std::vector<std::string> args;
    int status;                 // 0: the tag is handled
    std::string syslog;         // besides "Found param." lines
    std::string err;
};

class SpidevStartUp : public testing::TestWithParam<SpidevStartCase> {};

// The kernel's driver that has SPI0 by the device tree, bound or not yet: the
// daemon waits for its node (up to 30 s of the board's clock) and takes
// spidev; a node that cannot be had ends start-up with what to do about it.
TEST_P(SpidevStartUp, WaitsForTheNodeOrSaysWhatToDo)
{
    const SpidevStartCase &c = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + DOOR + " true\n";
    run.scenario = on_board(scenario_of({{door(), 35.0, 36.0}}, 37.0), c.board);
    insert_event(run.scenario, wait_command_at(35.5));
    run.args = c.args;
    if (c.status != 0)
        run.passes = 0;
    run.after_loop = [](sim::SimBoard &board, int fd) {
        put_result(fd, std::to_string(board.now_ns() / 1000000000u) + (board.chose_bcm2835() ? " bcm2835" : " spidev"));
    };
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, c.status) << o.syslog << o.err;
    EXPECT_EQ(without_found_param(o.syslog), c.syslog);
    EXPECT_EQ(o.err, c.err);
    if (c.status == 0) {
        EXPECT_EQ(o.bus, (c.args.empty() ? "daemon.info " : "") + SPIDEV_AT_10_MHZ);
        EXPECT_EQ(count_lines(o.syslog, "daemon.info Found param. " + DOOR + " true"), 1) << o.syslog;
        EXPECT_EQ(o.result, "37 spidev");
    }
}

const std::string WAITING = "Waiting for /dev/spidev0.0\n";
const std::string CANT_OPEN = "Can't open SPI device /dev/spidev0.0: ";
const std::string NO_NODE = "No /dev/spidev0.0: turn on the kernel's SPI driver (dtparam=spi=on in config.txt) and "
                            "reboot, or name another device with SPI_DEVICE=\n";
const std::string DENIED =
    "/dev/spidev0.0: permission denied: the daemon's user needs the group spi (the package's udev rule gives it)\n";
const std::string IN_USE = "/dev/spidev0.0 is in use by another driver\n";
const std::string NODE_COMES = "board soc=bcm2837\nboard spi0-node=okay\nboard kernel-spi-after=2\n";
const std::string NODE_NEVER_COMES = "board soc=bcm2837\nboard spi0-node=okay\n";

INSTANTIATE_TEST_SUITE_P(
    Boards, SpidevStartUp,
    testing::Values(
        SpidevStartCase{"driver_bound_after_2_s", NODE_COMES, {}, 0, "daemon.info " + WAITING, ""},
        SpidevStartCase{"driver_bound_after_2_s_in_debug_mode", NODE_COMES, {"-d"}, 0, "",
                        WAITING + "Type: 0400, Serial: 04a1b2c3\nExit\n"},
        SpidevStartCase{"pi4_driver_bound_after_2_s", "board soc=bcm2711\nboard spi0-node=okay\nboard kernel-spi-after=2\n",
                        {}, 0, "daemon.info " + WAITING, ""},
        SpidevStartCase{"node_never_comes", NODE_NEVER_COMES, {}, 1,
                        "daemon.info " + WAITING + "daemon.err " + CANT_OPEN + "No such file or directory\n" +
                            "daemon.err " + NO_NODE,
                        ""},
        SpidevStartCase{"node_never_comes_in_debug_mode", NODE_NEVER_COMES, {"-d"}, 1,
                        "daemon.err " + CANT_OPEN + "No such file or directory\n", WAITING + NO_NODE},
        SpidevStartCase{"pi5_without_spi_on", "board soc=bcm2712\nboard spidev=missing\n", {}, 1,
                        "daemon.info " + WAITING + "daemon.err " + CANT_OPEN + "No such file or directory\n" +
                            "daemon.err " + NO_NODE,
                        ""},
        SpidevStartCase{"denied", "board soc=bcm2837\nboard kernel-spi\nboard spidev=denied\n", {}, 1,
                        "daemon.err " + CANT_OPEN + "Permission denied\n" + "daemon.err " + DENIED, ""},
        SpidevStartCase{"busy", "board soc=bcm2837\nboard kernel-spi\nboard spidev=busy\n", {}, 1,
                        "daemon.err " + CANT_OPEN + "Device or resource busy\n" + "daemon.err " + IN_USE, ""},
        SpidevStartCase{"busy_in_debug_mode", "board soc=bcm2837\nboard kernel-spi\nboard spidev=busy\n", {"-d"},
                        1, "daemon.err " + CANT_OPEN + "Device or resource busy\n", IN_USE}),
    row_name);

struct GarbleCase {
    const char *name;
    std::string config;
    std::string board;
    std::vector<std::string> args;
    std::string bus;                // the start-up line of the bus
    std::string told;               // what the check tells (syslog, or standard error in debug mode)
    uint16_t divider;               // kept at the end; 0: spidev
};

class GarblingBus : public testing::TestWithParam<GarbleCase> {};

// Where the bus garbles the clock is halved until it carries data, down to
// 1000 kHz, and the daemon goes on at the speed that passed: the chip says
// what it is once, and tags are found and handled.
TEST_P(GarblingBus, StepsTheClockDownAndGoesOn)
{
    const GarbleCase &c = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + c.config + DOOR + " true\n";
    run.scenario = on_board(scenario_of({{door(), 1.0, 2.0}, {sticker(), 3.0, 4.0}}, 5.0), c.board);
    insert_event(run.scenario, wait_command_at(1.5));
    run.args = c.args;
    run.after_loop = put_divider;
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog << o.err;
    bool debug_mode = !c.args.empty();
    EXPECT_EQ(o.bus, (debug_mode ? "" : "daemon.info ") + c.bus);
    EXPECT_EQ(o.reader, (debug_mode ? "" : "daemon.info ") + std::string("Reader: MFRC522 version 2.0\n"))
        << "once, at the speed kept";
    std::string log = debug_mode ? o.err : o.syslog;
    EXPECT_EQ(without_found_param(log).substr(0, c.told.size()), c.told) << log;
    EXPECT_EQ(count_lines(o.syslog, "Found param. " + DOOR), 1) << o.syslog;
    EXPECT_EQ(count_lines(log, "New tag: type=4400 SNlen=7 SN=[04112233445566]"), 1) << log;
    EXPECT_EQ(count_lines(log, "Reader"), 0) << "no other line of the reader's: " << log;
    if (c.divider != 0) {
        EXPECT_EQ(o.result, std::to_string(c.divider));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GarblingBus,
    testing::Values(
        GarbleCase{"pi1_default_to_5000", "", "board garble-above=5000\n", {},
                   "Reader on SPI0 through /dev/mem, 9615 kHz (divider 26)\n",
                   "daemon.err SPI at 9615 kHz garbles data; trying 5000 kHz\n", 50},
        GarbleCase{"pi1_default_to_5000_in_debug_mode", "", "board garble-above=5000\n", {"-d"},
                   "Reader on SPI0 through /dev/mem, 9615 kHz (divider 26)\n",
                   "SPI at 9615 kHz garbles data; trying 5000 kHz\n", 50},
        GarbleCase{"pi1_down_to_1250", "", "board garble-above=1250\n", {},
                   "Reader on SPI0 through /dev/mem, 9615 kHz (divider 26)\n",
                   "daemon.err SPI at 9615 kHz garbles data; trying 5000 kHz\n"
                   "daemon.err SPI at 5000 kHz garbles data; trying 2500 kHz\n"
                   "daemon.err SPI at 2500 kHz garbles data; trying 1250 kHz\n",
                   200},
        GarbleCase{"last_step_is_1000", "SPI_SPEED=1500\n", "board garble-above=1200\n", {},
                   "Reader on SPI0 through /dev/mem, 1488 kHz (divider 168)\n",
                   "daemon.err SPI at 1488 kHz garbles data; trying 1000 kHz\n", 250},
        GarbleCase{"pi3_spidev_to_5000", "SPI_DEVICE=/dev/spidev0.0\n", "board soc=bcm2837\nboard garble-above=5000\n",
                   {}, SPIDEV_AT_10_MHZ, "daemon.err SPI at 10000 kHz garbles data; trying 5000 kHz\n", 0}),
    row_name);

// Still garbling at the slowest step: told so, and the daemon goes on there.
struct SlowestCase {
    const char *name;
    std::string config;
    std::string told;
    uint16_t divider;   // of the slowest step, kept
};

class GarblingAtTheSlowestStep : public testing::TestWithParam<SlowestCase> {};

TEST_P(GarblingAtTheSlowestStep, IsToldAndTheStepKept)
{
    const SlowestCase &c = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + c.config;
    run.scenario = scenario_from("board garble-above=500\n");
    run.passes = 1;
    run.after_loop = put_divider;
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_EQ(without_found_param(o.syslog).substr(0, c.told.size()), c.told) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "garble"), count_lines(c.told, "garble")) << o.syslog;
    EXPECT_EQ(o.result, std::to_string(c.divider)) << "the slowest step kept";
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, GarblingAtTheSlowestStep,
    testing::Values(SlowestCase{"stepped_down_to_1000_khz", "",
                                "daemon.err SPI at 9615 kHz garbles data; trying 5000 kHz\n"
                                "daemon.err SPI at 5000 kHz garbles data; trying 2500 kHz\n"
                                "daemon.err SPI at 2500 kHz garbles data; trying 1250 kHz\n"
                                "daemon.err SPI at 1250 kHz garbles data; trying 1000 kHz\n"
                                "daemon.err SPI data garbled even at 1000 kHz: check the wiring\n",
                                250},
                    SlowestCase{"set_below_1000_khz", "SPI_SPEED=800\n",
                                "daemon.err SPI data garbled even at 796 kHz: check the wiring\n", 314}),
    row_name);

struct VersionCase {
    const char *name;
    sim::Scenario scenario;
    std::string line;
};

sim::Scenario chip(uint8_t version)
{
    sim::Scenario s;
    s.version = version;
    return s;
}

sim::Scenario dead_bus(uint8_t miso)
{
    sim::Scenario s;
    s.no_chip = true;
    s.floating_miso = miso;
    return s;
}

class StartUpReader : public testing::TestWithParam<VersionCase> {};

TEST_P(StartUpReader, ReportsWhatAnswersAndGoesOn)
{
    const VersionCase &c = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = base_config();
    run.scenario = c.scenario;
    run.passes = 2;
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.reader + o.syslog, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, StartUpReader,
    testing::Values(VersionCase{"version_2_0", chip(0x92), "daemon.info Reader: MFRC522 version 2.0\n"},
                    VersionCase{"version_1_0", chip(0x91), "daemon.info Reader: MFRC522 version 1.0\n"},
                    VersionCase{"clone", chip(0x12),
                                "daemon.info Reader: VersionReg 0x12, not an NXP MFRC522 (a compatible clone?)\n"},
                    VersionCase{"miso_floating_high", dead_bus(0xFF),
                                "daemon.err No reader answers (VersionReg 0xff): check the wiring\n"},
                    VersionCase{"miso_pulled_low", dead_bus(0x00),
                                "daemon.err No reader answers (VersionReg 0x00): check the wiring\n"}),
    row_name);

// A data line that reads one bit of every byte at the same level (a module
// with a broken trace or a short): the bus check carries each bit position
// at both levels, so no such bit passes it.
class StuckBitBoard final : public ForwardingBoard {
public:
    StuckBitBoard(Board &inner, uint8_t mask, bool high) : ForwardingBoard(inner), mask_(mask), high_(high) {}
    std::string log;

    void spi_transfer(uint8_t *buf, size_t len) override
    {
        ForwardingBoard::spi_transfer(buf, len);
        // Byte 0 is read while the address goes out.
        for (size_t i = 1; i < len; i++)
            buf[i] = static_cast<uint8_t>(high_ ? buf[i] | mask_ : buf[i] & ~mask_);
    }
    void syslog(int, const char *message) override { log += message; }

private:
    uint8_t mask_;
    bool high_;
};

TEST(BusCheck, FindsABitStuckAtEitherLevelInEveryPosition)
{
    for (unsigned bit = 0; bit < 8; ++bit) {
        for (bool high : {false, true}) {
            SCOPED_TRACE("bit " + std::to_string(bit) + (high ? " stuck high" : " stuck low"));
            TempDir dir;
            Outcome o = run_in_child(dir, [&](int fd) {
                sim::SimBoard sim(sim::Scenario{});
                StuckBitBoard stuck(sim, static_cast<uint8_t>(1u << bit), high);
                set_board(stuck);
                setup_bus(stuck);
                reader_start(10000);
                put_result(fd, stuck.log);
                return 0;
            });
            ASSERT_EQ(o.status, 0);
            EXPECT_NE(o.result.find("SPI data garbled even at 1000 kHz: check the wiring\n"), std::string::npos)
                << o.result;
        }
    }
}

// A bus that still garbles at the last step: the chip is reset after the
// message, as after every other step, since a garbled write meant for
// FIFODataReg may have landed in CommandReg and powered the chip down or
// started a command.  What follows the message is the reset, the timer
// and receiver settings, and the look at the antenna.
class WriteLog final : public ForwardingBoard {
public:
    using ForwardingBoard::ForwardingBoard;
    std::string log;

    void spi_transfer(uint8_t *buf, size_t len) override
    {
        const bool write = len == 2 && (buf[0] & SpiRead) == 0;
        const unsigned address = (buf[0] & SpiAddressMask) >> 1;
        const unsigned value = buf[1];
        ForwardingBoard::spi_transfer(buf, len);
        char line[32];
        std::snprintf(line, sizeof line, write ? "w %02x %02x\n" : "r %02x\n", address, value);
        log += line;
    }
    void syslog(int, const char *message) override { log += message; }
};

struct LastStepCase {
    const char *name;
    uint32_t speed_khz;   // SPI_SPEED=, whose halving ends at the last step
};

class GarblingAtTheLastStep : public testing::TestWithParam<LastStepCase> {};

TEST_P(GarblingAtTheLastStep, ResetsTheChipAfterTheMessage)
{
    const LastStepCase &c = GetParam();
    TempDir dir;
    Outcome o = run_in_child(dir, [&](int fd) {
        sim::Scenario scenario;
        scenario.garble_above_khz = 500;
        sim::SimBoard sim(scenario);
        WriteLog bus(sim);
        set_board(bus);
        setup_bus(bus);
        reader_start(c.speed_khz);
        put_result(fd, bus.log);
        return 0;
    });
    ASSERT_EQ(o.status, 0);
    const std::string told = ": check the wiring\n";
    const size_t at = o.result.find("SPI data garbled even at ");
    ASSERT_NE(at, std::string::npos) << o.result;
    const size_t end = o.result.find(told, at);
    ASSERT_NE(end, std::string::npos) << o.result;
    const std::string after = o.result.substr(end + told.size());
    EXPECT_EQ(after.substr(0, 8), "w 01 0f\n") << "SoftReset first: " << after;
    std::string settings;
    for (const auto &[address, value] : std::vector<std::pair<unsigned, unsigned>>{
             {TModeReg, 0x8D}, {TPrescalerReg, 0x3E}, {TReloadRegL, 0x1E}, {TReloadRegH, 0x00},
             {TxASKReg, 0x40}, {ModeReg, 0x3D}, {RxThresholdReg, 0x84}, {RFCfgReg, 0x68},
             {GsNReg, 0xFF}, {CWGsPReg, 0x2F}}) {
        char line[16];
        std::snprintf(line, sizeof line, "w %02x %02x\n", address, value);
        settings += line;
    }
    EXPECT_NE(after.find(settings), std::string::npos) << "then the reset's settings: " << after;
}

INSTANTIATE_TEST_SUITE_P(Speeds, GarblingAtTheLastStep,
                         testing::Values(LastStepCase{"stepped_down_to_1000_khz", 10000},
                                         LastStepCase{"set_below_1000_khz", 800}),
                         row_name);

// A brown-out at 3 s leaves the chip reset with its antenna off; within a
// minute it is found, set up again, and a tag that comes then is handled.
TEST(BrownOut, IsReportedAndRecoveredFromWithinAMinute)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + DOOR + " true\n";
    run.scenario = scenario_of({{door(), 1.0, 2.0}, {door(), 63.0, -1}}, 70.0);
    for (const sim::Event &event : {wait_command_at(1.5), sim::Event{3.0, sim::Event::Kind::reset, ""},
                                    wait_command_at(63.5)})
        insert_event(run.scenario, event);
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.syslog, "daemon.info Found param. " + DOOR + " true\n"
                                          "daemon.err Reader lost: antenna off\n"
                                          "daemon.info Reader back\n"
                                          "daemon.info Found param. " + DOOR + " true\n");
}

// A knock that browns the reader out may loosen a wire too: after "Reader
// back" the bus is checked again and its clock stepped down.
TEST(BrownOut, ChecksTheBusAgainOnceTheReaderIsBack)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + DOOR + " true\n";
    run.scenario = scenario_of({{door(), 1.0, 2.0}, {door(), 63.0, -1}}, 70.0);
    for (const sim::Event &event : {wait_command_at(1.5), sim::Event{3.0, sim::Event::Kind::reset, ""},
                                    sim::Event{3.0, sim::Event::Kind::garble, "", "", 5000}, wait_command_at(63.5)})
        insert_event(run.scenario, event);
    run.after_loop = put_divider;
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.syslog, "daemon.info Found param. " + DOOR + " true\n"
                                          "daemon.err Reader lost: antenna off\n"
                                          "daemon.info Reader back\n"
                                          "daemon.err SPI at 9615 kHz garbles data; trying 5000 kHz\n"
                                          "daemon.info Found param. " + DOOR + " true\n");
    EXPECT_EQ(o.result, "50");
}

// A chip that answers is looked at now and then, and left alone.
TEST(BrownOut, NoLossIsReportedWhileTheChipAnswers)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config();
    run.scenario = scenario_of({}, 200.0);
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.syslog, "");
}

struct DeadBusCase {
    const char *name;
    uint8_t miso;
};

class DeadBus : public testing::TestWithParam<DeadBusCase> {};

// Nothing on the bus: every pass fails, but after the first three each
// waits as an empty pass does, so that a minute holds about as many passes as
// a minute of an empty field, and debug mode does not flood.
TEST_P(DeadBus, PassesAtTheIdleRateAndReportsOnce)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config();
    run.scenario = dead_bus(GetParam().miso);
    run.scenario.events.push_back({60.0, sim::Event::Kind::end, ""});
    run.args = {"-d"};
    run.observe = true;
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0);
    int requests = count_lines(o.result, "REQA");
    EXPECT_GT(requests, 150) << "the loop goes on";
    EXPECT_LE(requests, 301) << "at most one pass per 200 ms";
    EXPECT_LE(count_lines(o.err, "COllision"), 3 * requests) << "the request and two anticollision frames";
    EXPECT_EQ(count_lines(o.err, "No reader answers"), 1) << o.err;
    EXPECT_EQ(count_lines(o.err, "Reader lost"), 0) << "it never answered";
}

INSTANTIATE_TEST_SUITE_P(Levels, DeadBus,
                         testing::Values(DeadBusCase{"miso_floating_high", 0xFF},
                                         DeadBusCase{"miso_pulled_low", 0x00}),
                         row_name);

} // namespace
