// The bring-up of the indicator pin and SPI0, on a board that records calls.

#include "board.h"
#include "main.h"
#include "rc522.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

class CallLog final : public Board {
public:
    int init_result = 1;
    std::vector<std::string> calls;

    int init() override
    {
        calls.push_back("init");
        return init_result;
    }
    void gpio_fsel(uint8_t pin, uint8_t mode) override { add("gpio_fsel", pin, mode); }
    void gpio_write(uint8_t pin, uint8_t level) override { add("gpio_write", pin, level); }
    void spi_begin() override { calls.push_back("spi_begin"); }
    void spi_setBitOrder(uint8_t order) override { add("spi_setBitOrder", order); }
    void spi_setDataMode(uint8_t mode) override { add("spi_setDataMode", mode); }
    void spi_setClockDivider(uint16_t divider) override { add("spi_setClockDivider", divider); }
    void spi_chipSelect(uint8_t cs) override { add("spi_chipSelect", cs); }
    void spi_setChipSelectPolarity(uint8_t cs, uint8_t active) override
    {
        add("spi_setChipSelectPolarity", cs, active);
    }
    void spi_transfern(char *, uint32_t) override { calls.push_back("spi_transfern"); }
    void sleep_us(uint32_t usec) override { add("sleep_us", usec); }
    void syslog(int priority, const char *message) override
    {
        calls.push_back("syslog " + std::to_string(priority) + " " + message);
    }

private:
    void add(const char *name, unsigned a) { calls.push_back(std::string(name) + " " + std::to_string(a)); }
    void add(const char *name, unsigned a, unsigned b)
    {
        calls.push_back(std::string(name) + " " + std::to_string(a) + " " + std::to_string(b));
    }
};

std::vector<std::string> spi_setup(unsigned divider)
{
    return {"spi_begin", "spi_setBitOrder 1", "spi_setDataMode 0",
            "spi_setClockDivider " + std::to_string(divider), "spi_chipSelect 0",
            "spi_setChipSelectPolarity 0 0"};
}

struct SpeedCase {
    uint32_t speed_khz;
    unsigned divider;
};

void PrintTo(const SpeedCase &c, std::ostream *os) { *os << c.speed_khz << " kHz"; }

class HwInitSpeed : public testing::TestWithParam<SpeedCase> {};

TEST_P(HwInitSpeed, WritesTheDividerOfTheSpeedAfterThePinSetUp)
{
    CallLog log;
    set_board(log);
    ASSERT_EQ(HW_init(GetParam().speed_khz, 27), 0);
    std::vector<std::string> expected{"init", "gpio_fsel 27 1", "gpio_write 27 0"};
    for (const std::string &call : spi_setup(GetParam().divider))
        expected.push_back(call);
    EXPECT_EQ(log.calls, expected);
}

INSTANTIATE_TEST_SUITE_P(Speeds, HwInitSpeed,
                         testing::Values(SpeedCase{4, 62500}, SpeedCase{1000, 250}, SpeedCase{5000, 50},
                                         SpeedCase{10000, 25}, SpeedCase{125000, 2}));

TEST(HwInit, PinsAbove27GetNoSetUp)
{
    for (uint8_t pin : {uint8_t{28}, uint8_t{100}, uint8_t{255}}) {
        CallLog log;
        set_board(log);
        ASSERT_EQ(HW_init(10000, pin), 0);
        std::vector<std::string> expected{"init"};
        for (const std::string &call : spi_setup(25))
            expected.push_back(call);
        EXPECT_EQ(log.calls, expected) << "pin " << int(pin);
    }
}

TEST(HwInit, FailedInitGoesToSyslogInBothModesAndTouchesNothing)
{
    for (uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
        CallLog log;
        log.init_result = 0;
        set_board(log);
        debug = mode;
        testing::internal::CaptureStderr();
        EXPECT_EQ(HW_init(10000, 27), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        debug = 0;
        std::vector<std::string> expected{"init", "syslog " + std::to_string(LOG_DAEMON | LOG_ERR) +
                                                      " Can't init bcm2835!\n"};
        EXPECT_EQ(log.calls, expected) << "debug " << int(mode);
    }
}

} // namespace
