// Tag-level operations that the daemon's polling loop uses.
#pragma once

#include "rc522.h"

PcdStatus find_tag(uint16_t *tag_type);
PcdStatus select_tag_sn(uint8_t *serial, uint8_t *serial_length);
// select_tag_sn, with the SAK of the last cascade level, which tells what
// kind of tag it is (as it came; written on PCD_OK only).
PcdStatus select_tag_sn_sak(uint8_t *serial, uint8_t *serial_length, uint8_t *sak);
PcdStatus read_tag_str(uint8_t page, char *text);
// Whether the tag of this serial number (4, 7 or 10 bytes) is still in the
// field, without anticollision: WUPA, SELECT of its UID at every cascade
// level, and HLTA.  PCD_OK: it answered each SELECT with the right SAK and
// is halted again.  PCD_NO_TAG: nothing answered WUPA.  PCD_ERROR: it did
// not answer (or the serial length is none of these).  The other tags the
// WUPA woke go back to where they were: halted ones to HALT, idle ones to
// IDLE, where the next REQA finds them.  The check's frames are short
// (rc522.h); the chip is as the reset left it again when it returns.
PcdStatus check_tag_present(const uint8_t *serial, uint8_t serial_length);
// Whether the serial number is a random UID (ISO/IEC 14443-3: 4 bytes, the
// first 0x08), which a tag may take anew at every activation (a phone
// emulating a card, some DESFire settings): it does not name one tag.
bool random_uid(const uint8_t *serial, uint8_t serial_length);
