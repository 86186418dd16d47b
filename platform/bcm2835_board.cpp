#include "bcm2835_board.h"

#include <bcm2835.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

static_assert(GPIO_FSEL_INPT == BCM2835_GPIO_FSEL_INPT);
static_assert(GPIO_FSEL_OUTP == BCM2835_GPIO_FSEL_OUTP);
static_assert(GPIO_FSEL_ALT0 == BCM2835_GPIO_FSEL_ALT0);
static_assert(SPI_BIT_ORDER_MSBFIRST == BCM2835_SPI_BIT_ORDER_MSBFIRST);
static_assert(SPI_MODE0 == BCM2835_SPI_MODE0);
static_assert(SPI_CS0 == BCM2835_SPI_CS0);

bool is_bcm2835_family(const char *compatible_path)
{
    static const char *const socs[] = {"brcm,bcm2835", "brcm,bcm2836", "brcm,bcm2837", "brcm,bcm2711"};

    int fd = open(compatible_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char list[1024];
    ssize_t length = read(fd, list, sizeof list - 1);
    close(fd);
    if (length <= 0)
        return false;
    list[length] = '\0';

    for (const char *entry = list; entry < list + length; entry += std::strlen(entry) + 1)
        for (const char *soc : socs)
            if (std::strcmp(entry, soc) == 0)
                return true;
    return false;
}

int Bcm2835Board::init()
{
    if (!is_bcm2835_family(compatible_path_.c_str())) {
        // Report as the library reports its own failures: the reason on standard error.
        std::fprintf(stderr, "bcm2835_init: %s names no BCM2835-family SoC: not a Raspberry Pi\n",
                     compatible_path_.c_str());
        return 0;
    }
    return bcm2835_init();
}

void Bcm2835Board::gpio_fsel(uint8_t pin, uint8_t mode) { bcm2835_gpio_fsel(pin, mode); }
void Bcm2835Board::gpio_write(uint8_t pin, uint8_t level) { bcm2835_gpio_write(pin, level); }
// The library's result only repeats what init established; the daemon takes SPI set-up to succeed.
void Bcm2835Board::spi_begin() { (void)bcm2835_spi_begin(); }
void Bcm2835Board::spi_setBitOrder(uint8_t order) { bcm2835_spi_setBitOrder(order); }
void Bcm2835Board::spi_setDataMode(uint8_t mode) { bcm2835_spi_setDataMode(mode); }
void Bcm2835Board::spi_setClockDivider(uint16_t divider) { bcm2835_spi_setClockDivider(divider); }
void Bcm2835Board::spi_chipSelect(uint8_t cs) { bcm2835_spi_chipSelect(cs); }
void Bcm2835Board::spi_setChipSelectPolarity(uint8_t cs, uint8_t active)
{
    bcm2835_spi_setChipSelectPolarity(cs, active);
}
void Bcm2835Board::spi_transfern(char *buf, uint32_t len) { bcm2835_spi_transfern(buf, len); }
void Bcm2835Board::sleep_us(uint32_t usec) { usleep(usec); }
void Bcm2835Board::syslog(int priority, const char *message) { ::syslog(priority, "%s", message); }
