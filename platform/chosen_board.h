// The board of a real machine: the back end is chosen when the bus is opened.
// SPI_DEVICE= asks for the spidev back end on any board.  Without it, where
// the kernel's SPI driver owns SPI0 (dtparam=spi=on), or is to own it once
// its module has loaded, spidev on /dev/spidev0.0, since driving SPI0's
// registers through /dev/mem as well would fight that driver; otherwise a
// board whose device tree names a BCM2835-family SoC uses the bcm2835 back
// end, and every other board (the Raspberry Pi 5 among them) spidev on
// /dev/spidev0.0.
#pragma once

#include "bcm2835_board.h"
#include "spidev_board.h"

class ChosenBoard final : public SystemBoard {
public:
    ChosenBoard(System &system, Bcm2835Library &library, const char *device_tree = DEVICE_TREE_COMPATIBLE)
        : SystemBoard(system), device_tree_(device_tree), bcm2835_(system, library, device_tree),
          spidev_(system, device_tree) {}

    bool spi_open(const SpiConfig &config, SpiFailure &failure) override;
    SpiBus spi_bus() const override { return chosen_->spi_bus(); }
    void spi_set_speed(uint32_t speed_khz) override { chosen_->spi_set_speed(speed_khz); }
    void spi_transfer(uint8_t *buf, size_t len) override { chosen_->spi_transfer(buf, len); }
    PinResult gpio_open(Output output, const PinConfig &pin, Message &reason) override
    {
        return chosen_->gpio_open(output, pin, reason);
    }
    void gpio_set(Output output, uint8_t level) override { chosen_->gpio_set(output, level); }

    bool chose_bcm2835() const { return chosen_ == &bcm2835_; }
    const Bcm2835Board &bcm2835() const { return bcm2835_; }

private:
    const char *device_tree_;
    Bcm2835Board bcm2835_;
    SpidevBoard spidev_;
    // Until the bus is opened, a back end that has nothing open: transfers
    // fail and read all ones.
    Board *chosen_ = &spidev_;
};

// Whether the kernel's SPI driver owns the SPI0 of a BCM2835-family SoC:
// the device tree's SPI0 node is enabled, or, on kernels whose device tree
// has no such node, one of the driver's controllers under
// /sys/class/spi_master/ is SPI0.
bool kernel_owns_spi0(System &system);
