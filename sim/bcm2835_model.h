// The BCM2835's GPIO and SPI0 controller as the bcm2835 library drives them,
// with the MFRC522 on chip select 0.  The chip answers only on a bus set up
// as the reader needs it: initialised, spi_begin, most significant bit first,
// mode 0, chip select 0 active low, GPIO 8..11 left to SPI0.  Otherwise MISO
// floats and writes are lost; least significant bit first mirrors every
// byte on both lines.  A frame of 8 x n bits lasts 8 x n x divider / core
// clock (divider 0 is 65536, odd dividers act as the even one below).
// Without SPI0's mapping (a process that is not root gets the GPIO alone, a
// kernel may refuse /dev/mem) every SPI call that would reach the
// controller's registers is a fault that ends the process, as the real
// library's write through a mapping that does not exist would.
#pragma once

#include "bcm2835_library.h"
#include "simulation.h"

namespace sim {

class Bcm2835Model final : public Bcm2835Library {
public:
    explicit Bcm2835Model(Simulation &sim) : sim_(sim) {}

    int init() override;
    void gpio_fsel(uint8_t pin, uint8_t mode) override;
    void gpio_write(uint8_t pin, uint8_t level) override;
    int spi_begin() override;
    void spi_setBitOrder(uint8_t order) override;
    void spi_setDataMode(uint8_t mode) override;
    void spi_setClockDivider(uint16_t divider) override;
    void spi_chipSelect(uint8_t cs) override;
    void spi_setChipSelectPolarity(uint8_t cs, uint8_t active) override;
    void spi_transfern(char *buf, uint32_t len) override;

    uint16_t clock_divider() const { return divider_; }

private:
    bool wired() const;
    // Ends the process when SPI0 is not mapped.
    void reach_spi0(const char *call) const;

    Simulation &sim_;
    bool initialised_ = false;
    bool spi0_unmapped_ = false;   // by gpiomem or a refused /dev/mem
    bool spi_begun_ = false;
    uint8_t bit_order_ = SPI_BIT_ORDER_MSBFIRST;
    uint8_t data_mode_ = SPI_MODE0;
    uint8_t chip_select_ = SPI_CS0;
    uint8_t ce0_active_ = CS_ACTIVE_LOW;
    uint16_t divider_ = 0;
};

} // namespace sim
