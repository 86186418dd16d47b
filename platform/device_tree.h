// What the device tree tells of the board: the compatible list of its root
// node, the BCM2835-family SoC with the core clock that divides its SPI0
// clock and the name of SPI0's platform device, the peripheral block that the
// bcm2835 library maps, and whether the kernel's driver is to have SPI0.
#pragma once

#include "system.h"

#include <cstddef>
#include <cstdint>

inline constexpr const char *DEVICE_TREE_COMPATIBLE = "/proc/device-tree/compatible";

// Reads a property of the device tree (or any small file) into buf; its
// length, or -1 with errno when it cannot be read.
ssize_t read_property(System &system, const char *path, void *buf, size_t size);

// The NUL-separated strings of a compatible property.
class Compatible {
public:
    // Reads the property; an unreadable one names nothing.
    Compatible(System &system, const char *path);

    bool names(const char *entry) const;
    bool names_prefix(const char *prefix) const;

private:
    char list_[1024] = {};
    size_t length_ = 0;
};

// Boards made by Raspberry Pi name themselves "raspberrypi,MODEL" first.
bool is_raspberry_pi(const Compatible &compatible);
bool is_bcm2835_family(const Compatible &compatible);

// The highest clock of the SoC's core, which the SPI0 divider divides, in
// kHz; 0 on a board without a BCM2835-family SoC.
uint32_t core_clock_khz(const Compatible &compatible);

// The SoC's peripherals as the ARM sees them: what bcm2835_init maps of
// /dev/mem.
struct PeripheralBlock {
    uint64_t base = 0;
    uint64_t size = 0;
};
// From the device tree's /soc ranges, as the library takes it, or else the
// SoC's own; size 0 on a board without a BCM2835-family SoC.
PeripheralBlock peripheral_block(System &system, const Compatible &compatible);

// Whether the device tree's SPI0 node (spi@7e204000 under soc, its reg
// SPI0's) is enabled: the kernel's driver then takes SPI0 once its module is
// loaded, whether or not it has bound yet.  False where there is no such node.
bool spi0_node_enabled(System &system);

// Whether a platform device's name ("3f204000.spi") is the SPI0 controller
// of a BCM2835-family SoC.
bool is_spi0_device(const char *name);

// The SPI0 clock divider that keeps the SPI clock at or below the speed: the
// smallest even divider (an odd one acts as the even one below it) of at
// least core / speed, within 2..65534.
uint16_t spi_clock_divider(uint32_t core_clock_khz, uint32_t speed_khz);
