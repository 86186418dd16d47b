#include "bcm2835_board.h"

#include "report.h"
#include "vcio.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace {

// The BCM2835's SPI0 pins on the header: CE1, CE0, MISO, MOSI, SCLK.
constexpr unsigned SPI0_FIRST_GPIO = 7;
constexpr unsigned SPI0_LAST_GPIO = 11;
constexpr unsigned HEADER_GPIOS = 28;   // GPIO 0..27 reach the header
constexpr uint8_t LOW = 0;
constexpr const char *DEV_MEM = "/dev/mem";
constexpr uint32_t MBOX_VALUE_BYTES = 8;
constexpr uint32_t MBOX_REQUEST_BYTES = 4;

} // namespace

uint32_t firmware_core_clock_khz(System &system)
{
    int fd = system.open(VCIO_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 0;
    alignas(16) uint32_t message[MBOX_CLOCK_WORDS] = {};
    message[MBOX_SIZE] = sizeof message;
    message[MBOX_CODE] = MBOX_PROCESS_REQUEST;
    message[MBOX_TAG] = MBOX_TAG_GET_MAX_CLOCK_RATE;
    message[MBOX_VALUE_SIZE] = MBOX_VALUE_BYTES;
    message[MBOX_TAG_CODE] = MBOX_REQUEST_BYTES;
    message[MBOX_CLOCK_ID] = MBOX_CLOCK_CORE;
    message[MBOX_END] = MBOX_END_TAG;
    int result = system.ioctl(fd, IOCTL_MBOX_PROPERTY, message);
    (void)system.close(fd);   // nothing was written to it that a close could lose
    if (result < 0 || message[MBOX_CODE] != MBOX_REQUEST_SUCCESSFUL ||
        (message[MBOX_TAG_CODE] & MBOX_TAG_RESPONSE) == 0 || message[MBOX_CLOCK_ID] != MBOX_CLOCK_CORE)
        return 0;
    return message[MBOX_RATE] / 1000;
}

bool Bcm2835Board::spi_open(const SpiConfig &config, SpiFailure &failure)
{
    Compatible compatible(system_, device_tree_);
    if (!is_bcm2835_family(compatible)) {
        // Worded as the library words its own failures; told before the daemon's line.
        report(ReportKind::failure, "bcm2835_init: %s names no BCM2835-family SoC: not a Raspberry Pi\n",
               device_tree_);
        failure.line.format("Can't init bcm2835!\n");
        return false;
    }
    core_khz_ = firmware_core_clock_khz(system_);
    if (core_khz_ == 0)
        core_khz_ = core_clock_khz(compatible);
    // Without root the library maps the GPIO alone and SPI0 is not there:
    // nothing of SPI may be called then.
    bool initialised = library_.init() != 0;
    if (!initialised || !library_.spi_begin()) {
        failure.line.format("Can't init bcm2835!\n");
        explain_refusal(compatible, initialised, failure.remedy);
        return false;
    }
    // SPI0 always shifts 8-bit words.
    divider_ = spi_clock_divider(core_khz_, config.speed_khz);
    library_.spi_setBitOrder(config.msb_first ? SPI_BIT_ORDER_MSBFIRST : SPI_BIT_ORDER_LSBFIRST);
    library_.spi_setDataMode(config.mode);
    library_.spi_setClockDivider(divider_);
    library_.spi_chipSelect(SPI_CS0);
    library_.spi_setChipSelectPolarity(SPI_CS0, CS_ACTIVE_LOW);
    return true;
}

// What to do where SPI0 cannot be had.  A process that is not root needs
// root or the kernel's driver; for root whose library could not map the
// peripherals, the block it maps is mapped here to learn whether the kernel
// refuses it, as kernels with STRICT_DEVMEM (Debian's own) do.  A single page
// would not tell: such a kernel refuses only what its drivers have claimed.
void Bcm2835Board::explain_refusal(const Compatible &compatible, bool initialised, Message &remedy)
{
    if (system_.geteuid() != 0) {
        remedy.format("SPI0 through /dev/mem needs root; or turn on the kernel's SPI driver (dtparam=spi=on) to use "
                      "/dev/spidev0.0\n");
        return;
    }
    if (initialised)
        return;
    int error = 0;
    int fd = system_.open(DEV_MEM, O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
    } else {
        const PeripheralBlock block = peripheral_block(system_, compatible);
        // A peripheral block is a few MiB: it fits a 32-bit size_t.
        const size_t length = static_cast<size_t>(block.size);
        void *mapped = system_.mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, block.base);
        if (mapped == MAP_FAILED)
            error = errno;
        else
            (void)system_.munmap(mapped, length);   // only looked at
        (void)system_.close(fd);                        // nothing written
    }
    if (error == EPERM)
        remedy.format("SPI0 through /dev/mem: the kernel refuses /dev/mem (%s); give SPI0 to the kernel "
                      "(dtparam=spi=on on Raspberry Pi OS; on other kernels, an SPI0 node with a spidev device), "
                      "or boot with iomem=relaxed\n",
                      std::strerror(error));
}

SpiBus Bcm2835Board::spi_bus() const
{
    SpiBus bus;
    bus.divider = divider_;
    bus.clock_khz = divider_ != 0 ? core_khz_ / divider_ : 0;
    return bus;
}

void Bcm2835Board::spi_set_speed(uint32_t speed_khz)
{
    divider_ = spi_clock_divider(core_khz_, speed_khz);
    library_.spi_setClockDivider(divider_);
}

void Bcm2835Board::spi_transfer(uint8_t *buf, size_t len)
{
    library_.spi_transfern(reinterpret_cast<char *>(buf), static_cast<uint32_t>(len));
}

PinResult Bcm2835Board::gpio_open(Output output, const PinConfig &pin, Message &reason)
{
    if (pin.line >= HEADER_GPIOS) {
        reason.format("no GPIO %u on the header", pin.line);
        return PinResult::failed;
    }
    if (pin.line >= SPI0_FIRST_GPIO && pin.line <= SPI0_LAST_GPIO)
        return PinResult::bus_pin;
    OutputPin &opened = pins_[static_cast<size_t>(output)];
    opened.line = static_cast<uint8_t>(pin.line);
    library_.gpio_fsel(opened.line, GPIO_FSEL_OUTP);
    library_.gpio_write(opened.line, LOW);
    opened.ready = true;
    return PinResult::ready;
}

void Bcm2835Board::gpio_set(Output output, uint8_t level)
{
    const OutputPin &pin = pins_[static_cast<size_t>(output)];
    if (pin.ready)
        library_.gpio_write(pin.line, level);
}
