// A board that is nothing but the SPI exchange: pin and bus set-up do
// nothing, sleeping only counts.  For chips whose register reads follow a
// script or a fuzz input instead of a model.
#pragma once

#include "board.h"

#include <cstdint>

class BusBoard : public Board {
public:
    uint64_t slept_us = 0;

    int init() override { return 1; }
    void gpio_fsel(uint8_t, uint8_t) override {}
    void gpio_write(uint8_t, uint8_t) override {}
    void spi_begin() override {}
    void spi_setBitOrder(uint8_t) override {}
    void spi_setDataMode(uint8_t) override {}
    void spi_setClockDivider(uint16_t) override {}
    void spi_chipSelect(uint8_t) override {}
    void spi_setChipSelectPolarity(uint8_t, uint8_t) override {}
    void sleep_us(uint32_t usec) override { slept_us += usec; }
};
