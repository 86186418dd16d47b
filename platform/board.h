// The one seam between tagwatch and the machine it runs on.
//
// The daemon and the reader driver reach the SPI bus, the GPIO pins, sleeping
// and syslog only through a Board.  The real back end forwards to the bcm2835
// library; the simulated reader implements the same interface with a modelled
// MFRC522 and tags, so that the whole daemon runs on any Linux machine.
#pragma once

#include <cstdint>

// Values of the bcm2835 library's arguments that the daemon passes.  The real
// back end checks at compile time that they equal the library's own.
inline constexpr uint8_t GPIO_FSEL_INPT = 0;         // pin function: input
inline constexpr uint8_t GPIO_FSEL_OUTP = 1;         // pin function: output
inline constexpr uint8_t GPIO_FSEL_ALT0 = 4;         // pin function: alternate 0 (SPI0 on GPIO 7..11)
inline constexpr uint8_t SPI_BIT_ORDER_MSBFIRST = 1;
inline constexpr uint8_t SPI_MODE0 = 0;              // CPOL 0, CPHA 0
inline constexpr uint8_t SPI_CS0 = 0;
inline constexpr uint8_t GPIO_COUNT = 28;            // GPIO 0..27 reach the Pi's header

class Board {
public:
    virtual ~Board() = default;

    // bcm2835 library operations, same arguments and meaning.
    virtual int init() = 0;                                        // bcm2835_init: 1 ready, 0 failed
    virtual void gpio_fsel(uint8_t pin, uint8_t mode) = 0;         // bcm2835_gpio_fsel
    virtual void gpio_write(uint8_t pin, uint8_t level) = 0;       // bcm2835_gpio_write
    virtual void spi_begin() = 0;                                  // bcm2835_spi_begin
    virtual void spi_setBitOrder(uint8_t order) = 0;               // bcm2835_spi_setBitOrder
    virtual void spi_setDataMode(uint8_t mode) = 0;                // bcm2835_spi_setDataMode
    virtual void spi_setClockDivider(uint16_t divider) = 0;        // bcm2835_spi_setClockDivider
    virtual void spi_chipSelect(uint8_t cs) = 0;                   // bcm2835_spi_chipSelect
    virtual void spi_setChipSelectPolarity(uint8_t cs, uint8_t active) = 0;
    virtual void spi_transfern(char *buf, uint32_t len) = 0;       // full duplex, in place

    // usleep
    virtual void sleep_us(uint32_t usec) = 0;

    // syslog; priority carries the facility too (LOG_DAEMON | LOG_ERR).
    // The message is already formatted and is never used as a format.
    virtual void syslog(int priority, const char *message) = 0;
};

// The board that the daemon and the driver use.  Set once, before start-up.
Board &board();
void set_board(Board &b);
