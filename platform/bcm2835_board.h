// The real back end of the board: the BCM2835's GPIO and SPI0 through the
// bcm2835 library, the real usleep and syslog.
#pragma once

#include "board.h"

#include <string>
#include <utility>

// True when the device tree's compatible list (NUL-separated strings, as in
// /proc/device-tree/compatible) names a BCM2835-family SoC.
bool is_bcm2835_family(const char *compatible_path);

class Bcm2835Board final : public Board {
public:
    explicit Bcm2835Board(std::string compatible_path = "/proc/device-tree/compatible")
        : compatible_path_(std::move(compatible_path)) {}

    // Maps the peripherals only on a Raspberry Pi: on any other machine
    // /dev/mem holds something else at those addresses.
    int init() override;
    void gpio_fsel(uint8_t pin, uint8_t mode) override;
    void gpio_write(uint8_t pin, uint8_t level) override;
    void spi_begin() override;
    void spi_setBitOrder(uint8_t order) override;
    void spi_setDataMode(uint8_t mode) override;
    void spi_setClockDivider(uint16_t divider) override;
    void spi_chipSelect(uint8_t cs) override;
    void spi_setChipSelectPolarity(uint8_t cs, uint8_t active) override;
    void spi_transfern(char *buf, uint32_t len) override;
    void sleep_us(uint32_t usec) override;
    void syslog(int priority, const char *message) override;

private:
    std::string compatible_path_;
};
