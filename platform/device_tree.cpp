/*
 * Turns the device tree's list of compatible names into facts about the SoC: its core clock,
 * SPI0's address and a clock divider. The list is read once, on construction, and every lookup
 * then walks that copy against one table. A list that could not be read stays empty, so it matches
 * no SoC and the lookups answer 0 or false.
 */
#include "device_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t DIVIDER_MIN = 2;
constexpr uint32_t DIVIDER_MAX = 65534;   // the largest even 16-bit divider

struct Soc {
    const char *compatible;
    uint32_t core_khz;          // the firmware's highest core clock, where it cannot be asked
    uint32_t peripheral_base;   // where the ARM sees the peripherals
};

// The Zero and Zero W run their BCM2835 at 400 MHz.  The Pi 4's kernels of
// 2019 named its BCM2711 "brcm,bcm2838".
constexpr Soc socs[] = {
    {"brcm,bcm2835", 250000, 0x20000000},
    {"brcm,bcm2836", 250000, 0x3F000000},
    {"brcm,bcm2837", 400000, 0x3F000000},
    {"brcm,bcm2711", 500000, 0xFE000000},
    {"brcm,bcm2838", 500000, 0xFE000000},
};
constexpr uint32_t ZERO_CORE_KHZ = 400000;
constexpr uint32_t SPI0_OFFSET = 0x204000;   // from the peripheral base

// The table's order decides, not the list's: the first row that the list names wins.
const Soc *soc_of(const Compatible &compatible)
{
    for (const Soc &s : socs)
        if (compatible.names(s.compatible))
            return &s;
    return nullptr;
}

} // namespace

Compatible::Compatible(System &system, const char *path)
{
    int fd = system.open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t n = system.read(fd, list_, sizeof list_ - 1);
    (void)system.close(fd);   // only read
    length_ = n > 0 ? static_cast<size_t>(n) : 0;
    // Ends the last entry even where the buffer cut the list short, so the string functions below
    // stay inside it.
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

uint32_t spi0_address(const Compatible &compatible)
{
    const Soc *soc = soc_of(compatible);
    return soc != nullptr ? soc->peripheral_base + SPI0_OFFSET : 0;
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
