// The bcm2835 back end: the reader on SPI0 chip select 0 of a BCM2835-family
// SoC (Raspberry Pi 1 to 4, Zero, Zero 2), the output pins GPIOs of the
// header, both through the bcm2835 library's mapping of /dev/mem.
#pragma once

#include "bcm2835_library.h"
#include "device_tree.h"
#include "system_board.h"

class Bcm2835Board final : public SystemBoard {
public:
    Bcm2835Board(System &system, Bcm2835Library &library, const char *device_tree = DEVICE_TREE_COMPATIBLE)
        : SystemBoard(system), library_(library), device_tree_(device_tree) {}

    // Maps the peripherals only on a board whose device tree names a
    // BCM2835-family SoC: on any other machine /dev/mem holds something else
    // at those addresses.  Where SPI0 cannot be had the failure's remedy
    // says why: no root, or a kernel that refuses /dev/mem.
    bool spi_open(const SpiConfig &config, SpiFailure &failure) override;
    SpiBus spi_bus() const override;
    void spi_set_speed(uint32_t speed_khz) override;
    void spi_transfer(uint8_t *buf, size_t len) override;
    PinResult gpio_open(Output output, const PinConfig &pin, Message &reason) override;
    void gpio_set(Output output, uint8_t level) override;

    // The divider written last.
    uint16_t clock_divider() const { return divider_; }

private:
    void explain_refusal(const Compatible &compatible, bool initialised, Message &remedy);

    Bcm2835Library &library_;
    const char *device_tree_;
    uint32_t core_khz_ = 0;
    uint16_t divider_ = 0;
    struct OutputPin {
        uint8_t line = 0;
        bool ready = false;
    };
    OutputPin pins_[OUTPUT_COUNT];
};

// The firmware's highest core clock in kHz, asked through the VideoCore
// mailbox (/dev/vcio, root only); 0 when the firmware does not answer.
uint32_t firmware_core_clock_khz(System &system);
