// The calls of the bcm2835 library that the bcm2835 back end makes, with the
// library's own arguments and meaning.  LibBcm2835 forwards them to Debian's
// libbcm2835; the simulated reader models the BCM2835's GPIO and SPI0
// controller behind the same calls.
#pragma once

#include <cstdint>

// Values of the library's arguments that the back end passes; LibBcm2835
// checks at compile time that they equal the library's own.
inline constexpr uint8_t GPIO_FSEL_INPT = 0;         // pin function: input
inline constexpr uint8_t GPIO_FSEL_OUTP = 1;         // pin function: output
inline constexpr uint8_t GPIO_FSEL_ALT0 = 4;         // pin function: alternate 0 (SPI0 on GPIO 7..11)
inline constexpr uint8_t SPI_BIT_ORDER_LSBFIRST = 0;
inline constexpr uint8_t SPI_BIT_ORDER_MSBFIRST = 1;
inline constexpr uint8_t SPI_MODE0 = 0;              // CPOL 0, CPHA 0
inline constexpr uint8_t SPI_CS0 = 0;
inline constexpr uint8_t CS_ACTIVE_LOW = 0;

class Bcm2835Library {
public:
    virtual ~Bcm2835Library() = default;

    // 1 ready, 0 failed (the reason on standard error).  A process that is
    // not root gets the GPIO alone, through /dev/gpiomem.
    virtual int init() = 0;
    virtual void gpio_fsel(uint8_t pin, uint8_t mode) = 0;
    virtual void gpio_write(uint8_t pin, uint8_t level) = 0;
    // 1 when SPI0 is there; 0 without its mapping, and then every other
    // SPI call of the library would write through a mapping that does not
    // exist.
    virtual int spi_begin() = 0;
    virtual void spi_setBitOrder(uint8_t order) = 0;
    virtual void spi_setDataMode(uint8_t mode) = 0;
    virtual void spi_setClockDivider(uint16_t divider) = 0;
    virtual void spi_chipSelect(uint8_t cs) = 0;
    virtual void spi_setChipSelectPolarity(uint8_t cs, uint8_t active) = 0;
    virtual void spi_transfern(char *buf, uint32_t len) = 0;       // full duplex, in place
};

class LibBcm2835 final : public Bcm2835Library {
public:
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
};
