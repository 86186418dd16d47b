// What the device tree tells of the board: the compatible list of its root
// node, and the BCM2835-family SoC with the core clock that divides its SPI0
// clock and the address of SPI0's registers.
#pragma once

#include "system.h"

#include <cstddef>
#include <cstdint>

inline constexpr const char *DEVICE_TREE_COMPATIBLE = "/proc/device-tree/compatible";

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

// The physical address of SPI0's registers; 0 on a board without a
// BCM2835-family SoC.
uint32_t spi0_address(const Compatible &compatible);
// Whether a platform device's name ("3f204000.spi") is the SPI0 controller
// of a BCM2835-family SoC.
bool is_spi0_device(const char *name);

// The SPI0 clock divider that keeps the SPI clock at or below the speed: the
// smallest even divider (an odd one acts as the even one below it) of at
// least core / speed, within 2..65534.
uint16_t spi_clock_divider(uint32_t core_clock_khz, uint32_t speed_khz);
