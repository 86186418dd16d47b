/*
 * Passes each call of the library interface straight to the bcm2835 C function with the matching
 * name, arguments and results unchanged. It keeps no state, so the library's own order holds: init
 * first, then spi_begin before the SPI settings and transfers.
 */
#include "bcm2835_library.h"

#include <bcm2835.h>

// The values are handed on untranslated, so each must equal the library's own; a difference stops
// the build instead of selecting a wrong setting.
static_assert(GPIO_FSEL_INPT == BCM2835_GPIO_FSEL_INPT);
static_assert(GPIO_FSEL_OUTP == BCM2835_GPIO_FSEL_OUTP);
static_assert(GPIO_FSEL_ALT0 == BCM2835_GPIO_FSEL_ALT0);
static_assert(SPI_BIT_ORDER_LSBFIRST == BCM2835_SPI_BIT_ORDER_LSBFIRST);
static_assert(SPI_BIT_ORDER_MSBFIRST == BCM2835_SPI_BIT_ORDER_MSBFIRST);
static_assert(SPI_MODE0 == BCM2835_SPI_MODE0);
static_assert(SPI_CS0 == BCM2835_SPI_CS0);
static_assert(CS_ACTIVE_LOW == LOW);

int LibBcm2835::init() { return bcm2835_init(); }
void LibBcm2835::gpio_fsel(uint8_t pin, uint8_t mode) { bcm2835_gpio_fsel(pin, mode); }
void LibBcm2835::gpio_write(uint8_t pin, uint8_t level) { bcm2835_gpio_write(pin, level); }
int LibBcm2835::spi_begin() { return bcm2835_spi_begin(); }
void LibBcm2835::spi_setBitOrder(uint8_t order) { bcm2835_spi_setBitOrder(order); }
void LibBcm2835::spi_setDataMode(uint8_t mode) { bcm2835_spi_setDataMode(mode); }
void LibBcm2835::spi_setClockDivider(uint16_t divider) { bcm2835_spi_setClockDivider(divider); }
void LibBcm2835::spi_chipSelect(uint8_t cs) { bcm2835_spi_chipSelect(cs); }
void LibBcm2835::spi_setChipSelectPolarity(uint8_t cs, uint8_t active)
{
    bcm2835_spi_setChipSelectPolarity(cs, active);
}
void LibBcm2835::spi_transfern(char *buf, uint32_t len) { bcm2835_spi_transfern(buf, len); }
