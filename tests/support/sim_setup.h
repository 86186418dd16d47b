// The simulated reader brought up as the daemon brings up the real one: the
// bus opened as it opens it, and tags given the time they take to power up
// once they are in the field.
#pragma once

#include "sim_board.h"

#include <gtest/gtest.h>

#include <string>

// SPI at 10 MHz or less: divider 26 on SPI0 of a BCM2835.
inline void setup_bus(Board &b)
{
    SpiConfig config;
    config.speed_khz = 10000;
    SpiFailure failure;
    ASSERT_TRUE(b.spi_open(config, failure)) << failure.line.text;
}

// A tag moved into the field, and given the time it takes to power up.
inline void enter_powered(sim::SimBoard &b, const std::string &name)
{
    b.enter(name);
    b.sleep_us(sim::TagSpec{}.powerup_us);
}
