// A board that is nothing but the SPI exchange: opening the bus and the pin
// succeeds and does nothing, sleeping only counts, and the clock is the time
// slept.  For chips whose register
// reads follow a script or a fuzz input instead of a model.
#pragma once

#include "board.h"

#include <cstdint>

class BusBoard : public Board {
public:
    uint64_t slept_us = 0;

    bool spi_open(const SpiConfig &, Message &) override { return true; }
    PinResult gpio_open(const PinConfig &, Message &) override { return PinResult::ready; }
    void gpio_set(uint8_t) override {}
    void sleep_us(uint32_t usec) override { slept_us += usec; }
    uint64_t monotonic_us() override { return slept_us; }
};
