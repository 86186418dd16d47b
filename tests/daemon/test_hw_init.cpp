// The hardware bring-up: what it asks of the board, and how each outcome of
// opening the bus and the indicator pin is reported.

#include "board.h"
#include "daemon_harness.h"
#include "main.h"
#include "rc522.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <string>

namespace {

// A board whose bus and pin open as a case says, and that writes what it was
// asked and what it was told to the result.
class ScriptedBoard final : public Board {
public:
    // Defaults describe a bring-up that succeeds, so a case only overrides the outcome it is
    // about.
    bool spi_result = true;
    const char *remedy = "";
    // Handed out unchanged by spi_bus(). Its contents, not the requested settings, decide how the
    // reader's line describes the bus.
    SpiBus bus;
    PinResult pin_result = PinResult::ready;
    // Each call appends lines in the order it was made, so the comparison with a case's log also
    // checks the sequence of calls.
    std::string log;

    bool spi_open(const SpiConfig &config, SpiFailure &failure) override
    {
        // A null device or chip is written as '' here and in gpio_open, because building a
        // std::string from a null pointer is undefined.
        log += "spi_open " + std::to_string(config.speed_khz) + " kHz mode " + std::to_string(config.mode) +
               " bits " + std::to_string(config.bits_per_word) + (config.msb_first ? " msb" : " lsb") +
               " device '" + (config.device ? config.device : "") + "'\n";
        // Filled in on success too: a bring-up that reported it without looking at the return
        // value would add a line the successful cases don't expect. The path differs from the
        // configured /dev/spidev1.0, which shows that the board's own text is passed on.
        failure.line.format("Can't open SPI device /dev/spidev9.9: No such file or directory\n");
        failure.remedy.format("%s", remedy);
        return spi_result;
    }
    SpiBus spi_bus() const override { return bus; }
    void spi_set_speed(uint32_t speed_khz) override { log += "spi_set_speed " + std::to_string(speed_khz) + "\n"; }
    PinResult gpio_open(Output output, const PinConfig &pin, Message &reason) override
    {
        // Only the feedback output gets a prefix; a line without one is about the indicator.
        log += std::string(output == Output::feedback ? "feedback " : "") + "gpio_open " + std::to_string(pin.line) + " chip '" + (pin.chip ? pin.chip : "") + "'\n";
        // Set whatever the result is. Only the PinResult::failed cases expect this text; for
        // bus_pin the expected line is just "Invalid ..." with the setting's value.
        reason.format("Device or resource busy");
        // Both outputs get the same result, so each case with a pin that doesn't open turns on
        // just one of the two.
        return pin_result;
    }
    // No expected log holds a transfer, a speed change or a pin level, so any of these during
    // bring-up fails the case.
    void spi_transfer(uint8_t *, size_t) override { log += "spi_transfer\n"; }
    void gpio_set(Output output, uint8_t level) override
    {
        log += std::string(output == Output::feedback ? "feedback " : "") + "gpio_set " + std::to_string(level) + "\n";
    }
    void sleep_us(uint32_t) override {}
    uint64_t monotonic_ns() override { return 0; }
    void syslog(int priority, const char *message) override
    {
        // The message brings its own newline. Any priority but LOG_DAEMON | LOG_ERR becomes
        // "other", which is how the reader's line is told from an error.
        log += "syslog " + std::string(priority == (LOG_DAEMON | LOG_ERR) ? "err " : "other ") + message;
    }
};

// The rows use designated initializers, which C++ requires in declaration order: moving a field
// here means reordering the rows.
struct BringUpCase {
    const char *name;
    bool spi_result = true;
    PinResult pin_result = PinResult::ready;
    // 255 means no pin, for both outputs: such a case expects no gpio_open for it.
    uint8_t pin = 17;
    uint8_t feedback_pin = 255;
    uint8_t debug = 0;
    const char *remedy = "";            // what the board says to do about a failed bus
    bool through_dev_mem = false;       // else the kernel's SPI driver on /dev/spidev1.0
    int status = 0;
    std::string log;      // what the board was asked and told
    std::string err{};    // standard error
};

class BringUp : public testing::TestWithParam<BringUpCase> {};

TEST_P(BringUp, AsksTheBoardAndReportsEachOutcome)
{
    const BringUpCase &c = GetParam();
    TempDir dir;
    Outcome o = run_in_child(dir, [&](int fd) {
        ScriptedBoard scripted;
        scripted.spi_result = c.spi_result;
        scripted.remedy = c.remedy;
        scripted.pin_result = c.pin_result;
        if (!c.through_dev_mem)
            scripted.bus.device = "/dev/spidev1.0";
        // The /dev/mem bus runs at 9615 kHz although 10000 is requested below, so the expected
        // "9615 kHz (divider 26)" can only come from the bus.
        scripted.bus.clock_khz = c.through_dev_mem ? 9615 : 10000;
        scripted.bus.divider = c.through_dev_mem ? 26 : 0;
        // The board and the debug flag have to be in place before HW_init, which takes neither as
        // an argument.
        set_board(scripted);
        debug = c.debug;
        HardwareSettings hardware;
        hardware.spi_speed_khz = 10000;
        hardware.pin = c.pin;
        // The texts stay set even where the pin is 255; a line about a pin that is off would show
        // up as a mismatch.
        hardware.pin_text = "17";
        hardware.feedback_pin = c.feedback_pin;
        hardware.feedback_pin_text = "27";
        hardware.spi_device = "/dev/spidev1.0";
        hardware.gpio_chip = "gpiochip2";
        int status = HW_init(hardware);
        // Written after HW_init has returned, whatever its status, so failed bring-ups are
        // compared in full as well.
        put_result(fd, scripted.log);
        return status;
    });
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.result, c.log);
    EXPECT_EQ(o.err, c.err);
}

// Speed and device are the values the test puts into the settings; mode 0, 8 bits and msb first
// are not set by the test.
const std::string OPEN = "spi_open 10000 kHz mode 0 bits 8 msb device '/dev/spidev1.0'\n";
const std::string PIN = "gpio_open 17 chip 'gpiochip2'\n";
const std::string FEEDBACK_PIN = "feedback gpio_open 27 chip 'gpiochip2'\n";
const std::string SPIDEV_LINE = "Reader on /dev/spidev1.0 (kernel SPI driver), at most 10000 kHz\n";
// Built from SPIDEV_LINE, so it must stay below it: these strings are initialized in the order
// they are defined.
const std::string SPIDEV = "syslog other " + SPIDEV_LINE;
const std::string NO_BUS = "syslog err Can't open SPI device /dev/spidev9.9: No such file or directory\n";
const char *const REMEDY = "SPI0 through /dev/mem needs root; or turn on the kernel's SPI driver (dtparam=spi=on) "
                           "to use /dev/spidev0.0\n";

// A failed bus ends with status 1 before any pin is asked for, though pin is 17 in those rows; a
// pin that doesn't open leaves the status 0. The bus failure and an unusable pin go to syslog in
// both modes, while the reader's line, the remedy and an invalid pin go to stderr in debug mode
// and to syslog otherwise.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, BringUp,
    testing::Values(
        BringUpCase{.name = "bus_and_pin_ready", .log = OPEN + SPIDEV + PIN},
        BringUpCase{.name = "no_pin_asks_for_none", .pin = 255, .log = OPEN + SPIDEV},
        BringUpCase{.name = "bus_through_dev_mem_with_its_divider",
                    .pin = 255,
                    .through_dev_mem = true,
                    .log = OPEN + "syslog other Reader on SPI0 through /dev/mem, 9615 kHz (divider 26)\n"},
        BringUpCase{.name = "bus_line_on_stderr_in_debug_mode", .pin = 255, .debug = 1, .log = OPEN,
                    .err = SPIDEV_LINE},
        BringUpCase{.name = "failed_bus_to_syslog_and_no_pin", .spi_result = false, .status = 1,
                    .log = OPEN + NO_BUS},
        BringUpCase{.name = "failed_bus_to_syslog_in_debug_mode_too", .spi_result = false, .debug = 1, .status = 1,
                    .log = OPEN + NO_BUS},
        BringUpCase{.name = "remedy_after_the_failure", .spi_result = false, .remedy = REMEDY, .status = 1,
                    .log = OPEN + NO_BUS + "syslog err " + REMEDY},
        BringUpCase{.name = "remedy_on_stderr_in_debug_mode", .spi_result = false, .debug = 1, .remedy = REMEDY,
                    .status = 1, .log = OPEN + NO_BUS, .err = REMEDY},
        BringUpCase{.name = "bus_pin_invalid_by_mode", .pin_result = PinResult::bus_pin,
                    .log = OPEN + SPIDEV + PIN + "syslog err Invalid GPIO: 17\n"},
        BringUpCase{.name = "bus_pin_invalid_on_stderr_in_debug_mode", .pin_result = PinResult::bus_pin, .debug = 1,
                    .log = OPEN + PIN, .err = SPIDEV_LINE + "Invalid GPIO: 17\n"},
        BringUpCase{.name = "unusable_pin_to_syslog_in_both_modes", .pin_result = PinResult::failed, .debug = 1,
                    .log = OPEN + PIN + "syslog err Can't use GPIO 17: Device or resource busy\n",
                    .err = SPIDEV_LINE},
        BringUpCase{.name = "feedback_pin_after_the_indicator", .feedback_pin = 27,
                    .log = OPEN + SPIDEV + PIN + FEEDBACK_PIN},
        BringUpCase{.name = "feedback_pin_alone", .pin = 255, .feedback_pin = 27, .log = OPEN + SPIDEV + FEEDBACK_PIN},
        BringUpCase{.name = "feedback_bus_pin_invalid_by_mode", .pin_result = PinResult::bus_pin, .pin = 255,
                    .feedback_pin = 27, .debug = 1, .log = OPEN + FEEDBACK_PIN,
                    .err = SPIDEV_LINE + "Invalid FEEDBACK_PIN: 27\n"},
        BringUpCase{.name = "unusable_feedback_pin_to_syslog_in_both_modes", .pin_result = PinResult::failed,
                    .pin = 255, .feedback_pin = 27, .debug = 1,
                    .log = OPEN + FEEDBACK_PIN + "syslog err Can't use FEEDBACK_PIN 27: Device or resource busy\n",
                    .err = SPIDEV_LINE}),
    row_name);

struct PinCase {
    const char *name;
    // Kept as text because it goes both into the GPIO= setting and into the line searched for in
    // the result.
    const char *gpio;
    bool driven;
};

class IndicatorPin : public testing::TestWithParam<PinCase> {};

// On the simulated Pi: a usable pin goes high while a tag is handled; a pin
// that the reader's bus uses is never driven.
TEST_P(IndicatorPin, FollowsTheTagOnlyWhereUsable)
{
    const PinCase &c = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + "GPIO=" + c.gpio + "\n[04a1b2c3] true\n";
    run.scenario = scenario_of({{sim::make_tag("door", {0x04, 0xa1, 0xb2, 0xc3}, sim::Memory::classic), 0.1, -1}},
                               1.0);
    run.observe = true;
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    // The tag is halted once in both cases, so missing gpio lines for pin 8 can't be explained by
    // a tag that was never reached.
    EXPECT_EQ(count_lines(o.result, "HLTA"), 1) << o.result;
    EXPECT_EQ(count_lines(o.result, std::string("gpio ") + c.gpio + " 1"), c.driven ? 1 : 0) << o.result;
    // Counts lines for any pin and level: with GPIO=17 the one that sets it high and one more,
    // with GPIO=8 none at all.
    EXPECT_EQ(count_lines(o.result, "gpio "), c.driven ? 2 : 0) << o.result;
}

// On the Pi's header GPIO 8 is SPI0's chip select CE0, while GPIO 17 is not part of that bus.
INSTANTIATE_TEST_SUITE_P(BringUp, IndicatorPin,
                         testing::Values(PinCase{"gpio_17_usable", "17", true},
                                         PinCase{"gpio_8_of_the_bus", "8", false}),
                         row_name);

} // namespace
