// The reader chip's health, as the chip shows it: which chip answers on the
// bus, whether its antenna is on, and whether the bus carries data whole
// (a FIFO round trip).  When to look, what to say and the speed steps are
// the daemon's.
#pragma once

#include <cstdint>

// VersionReg as the bus reads it.
uint8_t read_version();
// Whether a VersionReg value is what a bus with no chip on it reads: MISO
// floating high or pulled low.
bool no_reader(uint8_t version);
// Whether either antenna driver is on (TxControlReg); a chip that was reset
// by a brown-out has both off.
bool antenna_on();
// The FIFO flushed, filled whole with a pattern in which every bit position
// carries both values many times, its level and bytes read back and flushed
// again: true when the bus carried every byte.
bool bus_carries_data();
