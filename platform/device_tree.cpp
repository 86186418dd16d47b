#include "device_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t DIVIDER_MIN = 2;
constexpr uint32_t DIVIDER_MAX = 65534;   // the largest even 16-bit divider

struct Soc {
    const char *compatible;
    uint32_t core_khz;          // the firmware's highest core clock, where it cannot be asked
    uint32_t peripheral_base;   // where the ARM sees the peripherals
    uint32_t peripheral_size;   // and how far they reach
};

// The Zero and Zero W run their BCM2835 at 400 MHz.  The Pi 4's kernels of
// 2019 named its BCM2711 "brcm,bcm2838".
constexpr Soc socs[] = {
    {"brcm,bcm2835", 250000, 0x20000000, 0x01000000},
    {"brcm,bcm2836", 250000, 0x3F000000, 0x01000000},
    {"brcm,bcm2837", 400000, 0x3F000000, 0x01000000},
    {"brcm,bcm2711", 500000, 0xFE000000, 0x01800000},
    {"brcm,bcm2838", 500000, 0xFE000000, 0x01800000},
};
constexpr uint32_t ZERO_CORE_KHZ = 400000;
constexpr uint32_t SPI0_OFFSET = 0x204000;   // from the peripheral base

// The soc node's ranges: a bus address cell, the ARM's address in one cell
// (two on the BCM2711, the first 0), and the size.
constexpr const char *SOC_RANGES = "/proc/device-tree/soc/ranges";
constexpr size_t CELL_BYTES = 4;
constexpr size_t RANGES_ONE_CELL_BYTES = 3 * CELL_BYTES;
constexpr size_t RANGES_TWO_CELLS_BYTES = 4 * CELL_BYTES;
// SPI0's node, named after its address on the VideoCore bus, as every
// kernel's device tree for these SoCs names it.
constexpr const char *SPI0_NODE_REG = "/proc/device-tree/soc/spi@7e204000/reg";
constexpr const char *SPI0_NODE_STATUS = "/proc/device-tree/soc/spi@7e204000/status";
constexpr uint32_t SPI0_BUS_ADDRESS = 0x7E204000;

// Device-tree cells are big-endian.
uint32_t cell(const uint8_t *bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// The table's order decides, not the list's: the first row that the list names wins.
const Soc *soc_of(const Compatible &compatible)
{
    for (const Soc &s : socs)
        if (compatible.names(s.compatible))
            return &s;
    return nullptr;
}

} // namespace

ssize_t read_property(System &system, const char *path, void *buf, size_t size)
{
    int fd = system.open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = system.read(fd, buf, size);
    const int error = errno;
    (void)system.close(fd);   // only read
    errno = error;
    return n;
}

Compatible::Compatible(System &system, const char *path)
{
    ssize_t n = read_property(system, path, list_, sizeof list_ - 1);
    length_ = n > 0 ? static_cast<size_t>(n) : 0;
    list_[length_] = '\0';
}

bool Compatible::names(const char *entry) const
{
    // Entries lie back to back, each with its own NUL: "brcm,bcm2835" has 12 characters, so the
    // next starts 13 bytes on.
    for (const char *e = list_; e < list_ + length_; e += std::strlen(e) + 1)
        if (std::strcmp(e, entry) == 0)
            return true;
    return false;
}

bool Compatible::names_prefix(const char *prefix) const
{
    for (const char *e = list_; e < list_ + length_; e += std::strlen(e) + 1)
        if (std::strncmp(e, prefix, std::strlen(prefix)) == 0)
            return true;
    return false;
}

bool is_raspberry_pi(const Compatible &compatible)
{
    return compatible.names_prefix("raspberrypi,");
}

bool is_bcm2835_family(const Compatible &compatible)
{
    // Relies on every row of the table having a core clock other than 0.
    return core_clock_khz(compatible) != 0;
}

uint32_t core_clock_khz(const Compatible &compatible)
{
    const Soc *soc = soc_of(compatible);
    if (soc == nullptr)
        return 0;
    // Tied to the BCM2835 being the first row; reordering the table would break this.
    if (soc == &socs[0] && compatible.names_prefix("raspberrypi,model-zero"))
        return ZERO_CORE_KHZ;
    return soc->core_khz;
}

PeripheralBlock peripheral_block(System &system, const Compatible &compatible)
{
    PeripheralBlock block;
    const Soc *soc = soc_of(compatible);
    if (soc == nullptr)
        return block;
    block.base = soc->peripheral_base;
    block.size = soc->peripheral_size;
    uint8_t ranges[RANGES_TWO_CELLS_BYTES];
    ssize_t n = read_property(system, SOC_RANGES, ranges, sizeof ranges);
    if (n < static_cast<ssize_t>(RANGES_ONE_CELL_BYTES))
        return block;
    const uint8_t *arm = ranges + CELL_BYTES;
    if (n == static_cast<ssize_t>(RANGES_TWO_CELLS_BYTES) && cell(arm) == 0)
        arm += CELL_BYTES;
    block.base = cell(arm);
    block.size = cell(arm + CELL_BYTES);
    return block;
}

bool spi0_node_enabled(System &system)
{
    uint8_t reg[CELL_BYTES];
    if (read_property(system, SPI0_NODE_REG, reg, sizeof reg) != static_cast<ssize_t>(sizeof reg) ||
        cell(reg) != SPI0_BUS_ADDRESS)
        return false;
    char status[16] = {};
    ssize_t n = read_property(system, SPI0_NODE_STATUS, status, sizeof status - 1);
    // As the kernel reads it: a node without status is enabled, and "ok" is
    // the old spelling of "okay".
    if (n < 0)
        return errno == ENOENT;
    return std::strcmp(status, "okay") == 0 || std::strcmp(status, "ok") == 0;
}

bool is_spi0_device(const char *name)
{
    for (const Soc &s : socs) {
        char spi0[16];
        std::snprintf(spi0, sizeof spi0, "%x.spi", s.peripheral_base + SPI0_OFFSET);
        if (std::strcmp(name, spi0) == 0)
            return true;
    }
    return false;
}

uint16_t spi_clock_divider(uint32_t core_khz, uint32_t speed_khz)
{
    if (speed_khz == 0)
        return DIVIDER_MAX;
    // Rounds up, then up again to an even number, so that rounding never makes the clock faster
    // than asked: 250000 kHz at 10000 gives 25, then 26, which runs at about 9615 kHz.
    uint32_t divider = (core_khz + speed_khz - 1) / speed_khz;
    divider += divider % 2;
    if (divider < DIVIDER_MIN)
        divider = DIVIDER_MIN;
    if (divider > DIVIDER_MAX)
        divider = DIVIDER_MAX;
    return static_cast<uint16_t>(divider);
}
