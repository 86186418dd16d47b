/*
 * Runs the reader and the output pins through the kernel's spidev and GPIO character devices.
 * spi_open sets up the node and keeps its descriptor, speed and word size for spi_transfer;
 * gpio_open claims one line for an output and keeps that line's descriptor for gpio_set. spi_open
 * has to come first, as it also works out on_header_spi0_, by which gpio_open refuses the pins the
 * bus needs. Setup failures go back to the caller as text, while failures of running transfers and
 * pins are reported from here, with repeats held back.
 */
#include "spidev_board.h"

#include "report.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The labels of the GPIO chips that drive a Raspberry Pi's header.
constexpr const char *header_chips[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};
// How many /dev/gpiochipN are looked at when a chip is named by its label.
constexpr unsigned GPIO_CHIPS_SCANNED = 64;
constexpr unsigned SPI0_FIRST_GPIO = 7;   // CE1, CE0, MISO, MOSI, SCLK: GPIO 7..11
constexpr unsigned SPI0_LAST_GPIO = 11;
constexpr const char *SPI0_DEVICE_PREFIX = "/dev/spidev0.";
constexpr const char *CONSUMER = "tagwatch";
constexpr uint8_t ALL_ONES = 0xFF;
constexpr uint64_t NS_PER_S = 1000000000u;
constexpr uint64_t FAILURE_REPORT_INTERVAL_NS = 60 * NS_PER_S;
// A node that is missing may be coming: spi-bcm2835 is a module, and a
// daemon started early in the boot is there before its driver has bound.
constexpr uint64_t NODE_WAIT_NS = 30 * NS_PER_S;
// Pause between two looks, 0.1 s, so about 300 looks fit into NODE_WAIT_NS.
constexpr uint32_t NODE_LOOK_US = 100000;

bool is_header_chip(const char *label)
{
    for (const char *h : header_chips)
        if (std::strcmp(label, h) == 0)
            return true;
    return false;
}

// What to do about a node that cannot be had, where the error tells.
void explain_failure(const char *device, int error, Message &remedy)
{
    switch (error) {
    case ENOENT:
        remedy.format("No %s: turn on the kernel's SPI driver (dtparam=spi=on in config.txt) and reboot, or name "
                      "another device with SPI_DEVICE=\n",
                      device);
        break;
    case EACCES:
        remedy.format("%s: permission denied: the daemon's user needs the group spi (the package's udev rule gives "
                      "it)\n",
                      device);
        break;
    // ENXIO: the node is there but spidev has no device behind it, its chip
    // select taken by another driver or not on the controller.
    case EBUSY:
    case ENXIO:
        remedy.format("%s is in use by another driver\n", device);
        break;
    default:
        break;
    }
}

} // namespace

// Only ENOENT is waited out: a node that is there but refused, with EACCES say, comes back at
// once. A stop of the daemon or the end of the wait gives up with -1.
int SpidevBoard::open_node(const char *device)
{
    const uint64_t start = system_.monotonic_ns();
    bool waiting = false;
    for (;;) {
        int fd = system_.open(device, O_RDWR | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT || sleeps_interrupted() || system_.monotonic_ns() - start >= NODE_WAIT_NS)
            return fd;
        if (!waiting)
            report(ReportKind::notice, "Waiting for %s\n", device);
        waiting = true;
        system_.idle_sleep_us(NODE_LOOK_US);
    }
}

bool SpidevBoard::spi_open(const SpiConfig &config, SpiFailure &failure)
{
    // An empty name counts as none given.
    const char *device = config.device != nullptr && *config.device != '\0' ? config.device : DEFAULT_DEVICE;
    int fd = open_node(device);
    if (fd < 0) {
        // Saved first, as the calls below may change errno.
        const int error = errno;
        failure.line.format("Can't open SPI device %s: %s\n", device, std::strerror(error));
        // A daemon being stopped gave up waiting: nothing is wrong with the board.
        if (!sleeps_interrupted())
            explain_failure(device, error, failure.remedy);
        return false;
    }
    uint8_t mode = config.mode;
    uint8_t lsb_first = config.msb_first ? 0 : 1;
    bits_per_word_ = config.bits_per_word;
    speed_hz_ = config.speed_khz * 1000;
    // The first setting refused stops the chain, so errno belongs to the call that failed.
    if (system_.ioctl(fd, SPI_IOC_WR_MODE, &mode) < 0 || system_.ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits_per_word_) < 0 ||
        system_.ioctl(fd, SPI_IOC_WR_LSB_FIRST, &lsb_first) < 0 ||
        system_.ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed_hz_) < 0) {
        const int error = errno;
        failure.line.format("Can't open SPI device %s: %s\n", device, std::strerror(error));
        explain_failure(device, error, failure.remedy);
        (void)system_.close(fd);   // only set up, never written
        return false;
    }
    // Stored only once all four settings are accepted; a failed open leaves spi_fd_ as it was.
    spi_fd_ = fd;
    std::snprintf(device_, sizeof device_, "%s", device);
    // The dot in the prefix matters: /dev/spidev0.1 matches, /dev/spidev10.0 does not. The device
    // tree is consulted only when the name matches.
    on_header_spi0_ = std::strncmp(device, SPI0_DEVICE_PREFIX, std::strlen(SPI0_DEVICE_PREFIX)) == 0 &&
                      is_raspberry_pi(Compatible(system_, device_tree_));
    return true;
}

// The caller owns the flag and clears it when the operation works again, as gpio_set does; until
// then repeats stay silent.
void SpidevBoard::report_once(bool &reported, const char *what, int error)
{
    if (reported)
        return;
    reported = true;
    report(ReportKind::failure, "%s: %s\n", what, std::strerror(error));
}

SpiBus SpidevBoard::spi_bus() const
{
    SpiBus bus;
    bus.device = device_;
    bus.clock_khz = speed_hz_ / 1000;
    return bus;
}

// Needs at least one untold failure. A first failure at 0 s is told at once; two more at 10 s and
// 20 s are only counted, and the first transfer from 60 s on, good or bad, tells "failed 2 times"
// and starts a new minute.
void SpidevBoard::tell_failed_transfers()
{
    uint64_t now = system_.monotonic_ns();
    if (told_failure_ && now - told_failure_at_ns_ < FAILURE_REPORT_INTERVAL_NS)
        return;
    if (told_failure_)
        report(ReportKind::failure, "SPI transfer failed %u times: %s\n", untold_failures_,
               std::strerror(failure_error_));
    else
        report(ReportKind::failure, "SPI transfer failed: %s\n", std::strerror(failure_error_));
    told_failure_ = true;
    told_failure_at_ns_ = now;
    untold_failures_ = 0;
}

void SpidevBoard::spi_transfer(uint8_t *buf, size_t len)
{
    struct spi_ioc_transfer transfer = {};
    transfer.tx_buf = reinterpret_cast<uintptr_t>(buf);
    // The same buffer both ways: the bytes received replace those sent.
    transfer.rx_buf = reinterpret_cast<uintptr_t>(buf);
    transfer.len = static_cast<uint32_t>(len);
    // The speed goes with each message, so a change by spi_set_speed counts from the next transfer
    // without another ioctl.
    transfer.speed_hz = speed_hz_;
    transfer.bits_per_word = bits_per_word_;
    transfer.cs_change = 0;   // chip select stays active for the whole exchange, then goes inactive
    if (system_.ioctl(spi_fd_, SPI_IOC_MESSAGE(1), &transfer) < 0) {
        failure_error_ = errno;
        // Without this the caller could take its own sent bytes, still in the buffer, for an
        // answer.
        std::memset(buf, ALL_ONES, len);
        untold_failures_++;
    }
    // Failures of the last minute are told once it is over, also when the
    // bus works again.
    if (untold_failures_ > 0)
        tell_failed_transfers();
}

// A name that begins with a slash is opened as a path, anything else is compared with the chips'
// labels. header is worked out from the label in both cases, so that gpio_open guards the bus pins
// also on a chip named by path.
int SpidevBoard::open_chip(const char *chip, unsigned &lines, bool &header, Message &reason)
{
    struct gpiochip_info info = {};
    if (chip != nullptr && chip[0] == '/') {
        int fd = system_.open(chip, O_RDWR | O_CLOEXEC);
        if (fd < 0 || system_.ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
            // The text is made before the close, which could change errno. It serves a failed open
            // and a failed ioctl alike.
            reason.format("%s: %s", chip, std::strerror(errno));
            if (fd >= 0)
                (void)system_.close(fd);
            return -1;
        }
        lines = info.lines;
        header = is_header_chip(info.label);
        return fd;
    }
    for (unsigned n = 0; n < GPIO_CHIPS_SCANNED; n++) {
        char path[32];
        std::snprintf(path, sizeof path, "/dev/gpiochip%u", n);
        int fd = system_.open(path, O_RDWR | O_CLOEXEC);
        // Numbers may have gaps and some chips may be closed to this user, so the scan goes on.
        if (fd < 0)
            continue;
        // The lowest-numbered chip that matches wins; the others are closed again.
        bool wanted = system_.ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0 &&
                      (chip != nullptr ? std::strcmp(info.label, chip) == 0 : is_header_chip(info.label));
        if (wanted) {
            lines = info.lines;
            header = is_header_chip(info.label);
            return fd;
        }
        (void)system_.close(fd);
    }
    if (chip != nullptr)
        reason.format("no GPIO chip labelled %s", chip);
    else
        reason.format("no Raspberry Pi pin controller here; GPIO_CHIP= names the GPIO chip");
    return -1;
}

// Fills reason only for PinResult::failed; bus_pin has to speak for itself. The chip's descriptor
// is needed just for the request and is closed on every way out below.
PinResult SpidevBoard::gpio_open(Output output, const PinConfig &pin, Message &reason)
{
    unsigned lines = 0;
    bool header = false;
    int chip_fd = open_chip(pin.chip != nullptr && *pin.chip != '\0' ? pin.chip : nullptr, lines, header, reason);
    if (chip_fd < 0)
        return PinResult::failed;
    PinResult result = PinResult::ready;
    // Lines count from 0: on a chip with 54 lines, 53 is the last accepted.
    if (pin.line >= lines) {
        reason.format("the GPIO chip has %u lines", lines);
        result = PinResult::failed;
    } else if (header && on_header_spi0_ && pin.line >= SPI0_FIRST_GPIO && pin.line <= SPI0_LAST_GPIO) {
        // Driving such a pin as an output would take it from the reader's bus. GPIO 8 (CE0) is
        // refused here, GPIO 25 is not, and on another chip or bus GPIO 8 is free as well.
        result = PinResult::bus_pin;
    } else {
        struct gpio_v2_line_request request = {};
        request.offsets[0] = pin.line;
        request.num_lines = 1;
        std::snprintf(request.consumer, sizeof request.consumer, "%s", CONSUMER);
        request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
        // Bit n of mask and values belongs to offsets[n], so bit 0 is the one line asked for. The
        // level comes with the request itself, so the line is low from the moment it becomes an
        // output.
        request.config.num_attrs = 1;
        request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        request.config.attrs[0].attr.values = 0;   // low
        request.config.attrs[0].mask = 1;
        if (system_.ioctl(chip_fd, GPIO_V2_GET_LINE_IOCTL, &request) < 0) {
            reason.format("%s", std::strerror(errno));
            result = PinResult::failed;
        } else {
            lines_[static_cast<size_t>(output)].fd = request.fd;
        }
    }
    // The line keeps its own descriptor.
    (void)system_.close(chip_fd);
    return result;
}

void SpidevBoard::gpio_set(Output output, uint8_t level)
{
    OutputLine &line = lines_[static_cast<size_t>(output)];
    // An output whose gpio_open did not succeed, or was never called, is passed over silently.
    if (line.fd < 0)
        return;
    struct gpio_v2_line_values values = {};
    values.bits = level ? 1 : 0;
    values.mask = 1;
    if (system_.ioctl(line.fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) < 0) {
        report_once(line.set_failed, "Can't set GPIO", errno);
        return;
    }
    // A success arms the report again, so the next failure is told.
    line.set_failed = false;
}
