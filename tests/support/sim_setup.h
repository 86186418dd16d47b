// The simulated reader brought up as the daemon brings up the real one: the
// bus opened as it opens it, and tags given the time they take to power up
// once they are in the field; and a board from a scenario's lines.
#pragma once

#include "sim_board.h"

#include <gtest/gtest.h>

#include <sstream>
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

// The scenario of these lines, as a scenario file gives it; a bad line fails
// the test.
inline sim::Scenario scenario_from(const std::string &lines)
{
    sim::Scenario scenario;
    std::string error;
    std::istringstream in(lines);
    if (!sim::parse_scenario(in, "lines.scn", scenario, error))
        ADD_FAILURE() << error;
    return scenario;
}
