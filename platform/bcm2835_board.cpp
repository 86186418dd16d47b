#include "bcm2835_board.h"

#include "report.h"

#include <fcntl.h>
#include <sys/ioctl.h>


namespace {

// The BCM2835's SPI0 pins on the header: CE1, CE0, MISO, MOSI, SCLK.
constexpr unsigned SPI0_FIRST_GPIO = 7;
constexpr unsigned SPI0_LAST_GPIO = 11;
constexpr unsigned HEADER_GPIOS = 28;   // GPIO 0..27 reach the header
constexpr uint8_t LOW = 0;

// The VideoCore mailbox's property interface.
constexpr unsigned long IOCTL_MBOX_PROPERTY = _IOWR(100, 0, char *);
constexpr uint32_t MBOX_PROCESS_REQUEST = 0;
constexpr uint32_t MBOX_REQUEST_SUCCESSFUL = 0x80000000;
constexpr uint32_t MBOX_TAG_RESPONSE = 0x80000000;
constexpr uint32_t MBOX_TAG_GET_MAX_CLOCK_RATE = 0x00030004;
constexpr uint32_t MBOX_CLOCK_CORE = 4;
constexpr uint32_t MBOX_END_TAG = 0;

} // namespace

uint32_t firmware_core_clock_khz(System &system)
{
    int fd = system.open("/dev/vcio", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // Size, request code; one tag (its id, value buffer size, request size,
    // clock id, rate); end tag.
    alignas(16) uint32_t message[8] = {
        sizeof message, MBOX_PROCESS_REQUEST, MBOX_TAG_GET_MAX_CLOCK_RATE, 8, 4, MBOX_CLOCK_CORE, 0, MBOX_END_TAG,
    };
    int result = system.ioctl(fd, IOCTL_MBOX_PROPERTY, message);
    (void)system.close(fd);   // nothing was written to it that a close could lose
    if (result < 0 || message[1] != MBOX_REQUEST_SUCCESSFUL || (message[4] & MBOX_TAG_RESPONSE) == 0 ||
        message[5] != MBOX_CLOCK_CORE)
        return 0;
    return message[6] / 1000;
}

bool Bcm2835Board::spi_open(const SpiConfig &config, Message &failure)
{
    Compatible compatible(system_, device_tree_);
    if (!is_bcm2835_family(compatible)) {
        // Worded as the library words its own failures; told before the daemon's line.
        report(ReportKind::failure, "bcm2835_init: %s names no BCM2835-family SoC: not a Raspberry Pi\n",
               device_tree_);
        failure.format("Can't init bcm2835!\n");
        return false;
    }
    uint32_t core_khz = firmware_core_clock_khz(system_);
    if (core_khz == 0)
        core_khz = core_clock_khz(compatible);
    if (!library_.init()) {
        failure.format("Can't init bcm2835!\n");
        return false;
    }
    // SPI0 always shifts 8-bit words.
    divider_ = spi_clock_divider(core_khz, config.speed_khz);
    library_.spi_begin();
    library_.spi_setBitOrder(config.msb_first ? SPI_BIT_ORDER_MSBFIRST : SPI_BIT_ORDER_LSBFIRST);
    library_.spi_setDataMode(config.mode);
    library_.spi_setClockDivider(divider_);
    library_.spi_chipSelect(SPI_CS0);
    library_.spi_setChipSelectPolarity(SPI_CS0, CS_ACTIVE_LOW);
    return true;
}

void Bcm2835Board::spi_transfer(uint8_t *buf, size_t len)
{
    library_.spi_transfern(reinterpret_cast<char *>(buf), static_cast<uint32_t>(len));
}

PinResult Bcm2835Board::gpio_open(const PinConfig &pin, Message &reason)
{
    if (pin.line >= HEADER_GPIOS) {
        reason.format("no GPIO %u on the header", pin.line);
        return PinResult::failed;
    }
    if (pin.line >= SPI0_FIRST_GPIO && pin.line <= SPI0_LAST_GPIO)
        return PinResult::bus_pin;
    pin_ = static_cast<uint8_t>(pin.line);
    library_.gpio_fsel(pin_, GPIO_FSEL_OUTP);
    library_.gpio_write(pin_, LOW);
    pin_ready_ = true;
    return PinResult::ready;
}

void Bcm2835Board::gpio_set(uint8_t level)
{
    if (pin_ready_)
        library_.gpio_write(pin_, level);
}
