// Tag-level operations that the daemon's polling loop uses.
#pragma once

#include "rc522.h"

PcdStatus find_tag(uint16_t *tag_type);
PcdStatus select_tag_sn(uint8_t *serial, uint8_t *serial_length);
PcdStatus read_tag_str(uint8_t page, char *text);
