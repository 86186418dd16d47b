// The tag being handled: what the polling loop found, and the texts made
// from it for the lookup, the reports, the dump file and the commands.
#pragma once

#include "ndef.h"

#include <cstdint>

struct Tag {
    uint16_t tag_type = 0;                          // the two ATQA bytes, the first in the high half
    uint8_t serial[10] = {};                        // the UID as the tag sends it, cascade tags removed
    uint8_t serial_length = 0;                      // 4, 7 or 10
    uint8_t sak = 0;                                // the SAK of the last cascade level
    char serial_hex[2 * sizeof serial + 1] = "";    // two lower-case hex digits a byte
    char tag_key[sizeof serial_hex + 2] = "";       // "[" serial_hex "]"
    NdefTexts ndef;                                 // from a Type 2 tag's NDEF message
    // What Home Assistant knows the tag by: the id of its tag URI, else serial_hex.
    char id[TAG_ID_MAX + 1] = "";
};
