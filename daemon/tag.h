// The tag being handled: what the polling loop found, and the texts made
// from it for the lookup, the reports, the dump file and the commands.
#pragma once

#include <cstdint>

struct Tag {
    uint16_t tag_type = 0;                          // the two ATQA bytes, the first in the high half
    uint8_t serial[10] = {};                        // the UID as the tag sends it, cascade tags removed
    uint8_t serial_length = 0;                      // 4, 7 or 10
    uint8_t sak = 0;                                // the SAK of the last cascade level
    char serial_hex[2 * sizeof serial + 1] = "";    // two lower-case hex digits a byte
    char tag_key[sizeof serial_hex + 2] = "";       // "[" serial_hex "]"
};
