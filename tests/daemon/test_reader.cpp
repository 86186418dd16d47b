// The reader on every board: the whole daemon through the spidev back end
// and its device nodes, the Raspberry Pi 5, what answers at start-up, a
// brown-out, and a bus with nothing on it.

#include "daemon_harness.h"
#include "linux_model.h"
#include "row_name.h"

#include <gtest/gtest.h>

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

void PrintTo(const BackEndCase &c, std::ostream *os) { *os << c.name; }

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

struct VersionCase {
    const char *name;
    sim::Scenario scenario;
    std::string line;
};

void PrintTo(const VersionCase &c, std::ostream *os) { *os << c.name; }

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

void PrintTo(const DeadBusCase &c, std::ostream *os) { *os << c.name; }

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
