// The reader chip's health, as the daemon watches it: the bus it is on,
// what answers after the reset at start-up, a bus that proves it carries
// data before the first tag (and steps its clock down where it garbles), a
// look at the chip about once a minute while no tag is found, and a chip
// that lost its power for a moment (a brown-out leaves it reset, antenna off)
// set up again until it answers.
#pragma once

#include <cstdint>

// Says which bus the reader is on and its clock, once the bus is open.
void report_reader_bus();
// Resets the chip, switches its antenna on, checks the bus at speed_khz
// (SPI_SPEED=) and below, and reports what answers.
void reader_start(uint32_t speed_khz);
// What answered at start-up, as a device is named: "MFRC522 version 2.0",
// a compatible chip by its VersionReg, or none.
const char *reader_model();
// Called after each idle sleep of the polling loop; failing: the pass ended
// without a tag for another reason than an empty field.  The chip is looked
// at about once a minute, and as soon as passes begin to fail.
void reader_idle(bool failing);
