// A board that is nothing but the SPI exchange: opening the bus and the pin
// succeeds and does nothing, the SPI clock is whatever was asked last,
// sleeping only counts and the monotonic clock is the time slept.  For chips
// whose register reads follow a script or a fuzz input instead of a model.
#pragma once

#include "board.h"

#include <cstdint>

class BusBoard : public Board {
public:
    uint64_t slept_us = 0;

    uint32_t speed_khz = 0;

    bool spi_open(const SpiConfig &config, SpiFailure &) override
    {
        speed_khz = config.speed_khz;
        return true;
    }
    SpiBus spi_bus() const override
    {
        SpiBus bus;
        bus.device = "bus";
        bus.clock_khz = speed_khz;
        return bus;
    }
    void spi_set_speed(uint32_t khz) override { speed_khz = khz; }
    PinResult gpio_open(Output, const PinConfig &, Message &) override { return PinResult::ready; }
    void gpio_set(Output, uint8_t) override {}
    void sleep_us(uint32_t usec) override { slept_us += usec; }
    uint64_t monotonic_ns() override { return slept_us * 1000; }
};
