#include "rfid.h"

#include "mfrc522.h"

#include <cstdio>
#include <cstring>

namespace {

// The latest ATQA or UID CLn.
uint8_t buff[18];

constexpr uint8_t cascade_levels[] = {PICC_SEL_CL1, PICC_SEL_CL2, PICC_SEL_CL3};

} // namespace

PcdStatus find_tag(uint16_t *tag_type)
{
    const PcdStatus status = PcdRequest(PICC_REQA, buff);
    if (status == PCD_OK)
        *tag_type = static_cast<uint16_t>(buff[0] << 8 | buff[1]);
    return status;
}

// The UID continues at the next level when UID CLn begins with the cascade
// tag; at the last level all four bytes are UID bytes whatever the first is.
PcdStatus select_tag_sn(uint8_t *serial, uint8_t *serial_length)
{
    uint8_t sak;
    return select_tag_sn_sak(serial, serial_length, &sak);
}

PcdStatus select_tag_sn_sak(uint8_t *serial, uint8_t *serial_length, uint8_t *sak)
{
    uint8_t length = 0;
    uint8_t level_sak = 0;
    for (const uint8_t sel : cascade_levels) {
        if (PcdAnticoll(sel, buff) != PCD_OK || PcdSelectSakUnchecked(sel, buff, &level_sak) != PCD_OK)
            return PCD_ERROR;
        if (buff[0] == PICC_CT && sel != PICC_SEL_CL3) {
            std::memcpy(serial + length, buff + 1, 3);
            length += 3;
            continue;
        }
        std::memcpy(serial + length, buff, 4);
        length += 4;
        break;
    }
    *serial_length = length;
    *sak = level_sak;
    return PCD_OK;
}

bool random_uid(const uint8_t *serial, uint8_t serial_length)
{
    return serial_length == 4 && serial[0] == PICC_UID0_RANDOM;
}

namespace {

// The SELECTs of every cascade level after the WUPA, and the HLTA once the
// last one is answered.
PcdStatus select_and_halt(const uint8_t *serial, size_t levels)
{
    for (size_t level = 0; level < levels; level++) {
        // Three UID bytes behind the cascade tag at every level but the last.
        const bool last = level + 1 == levels;
        const uint8_t *uid = serial + 3 * level;
        uint8_t uid_cln[4];
        if (last) {
            std::memcpy(uid_cln, uid, 4);
        } else {
            uid_cln[0] = PICC_CT;
            std::memcpy(uid_cln + 1, uid, 3);
        }
        uint8_t sak = 0;
        if (PcdSelectSak(cascade_levels[level], uid_cln, &sak) != PCD_OK)
            return PCD_ERROR;
        if (((sak & PICC_SAK_CASCADE) != 0) == last)
            return PCD_ERROR;
    }
    PcdHaltTransmit();
    return PCD_OK;
}

} // namespace

// A tag that WUPA woke and that a SELECT does not name (another UID, or one
// that differs at a later level) takes it as a frame it does not expect
// and goes back: from READY* to HALT, from READY to IDLE.  A failed check
// sends no HLTA: whatever the reader sends next does that.
PcdStatus check_tag_present(const uint8_t *serial, uint8_t serial_length)
{
    const size_t levels = serial_length == 4 ? 1 : serial_length == 7 ? 2 : serial_length == 10 ? 3 : 0;
    if (levels == 0)
        return PCD_ERROR;
    PcdPresenceBegin();
    PcdStatus status = PcdWakeUp();
    if (status == PCD_OK)
        status = select_and_halt(serial, levels);
    PcdPresenceEnd();
    return status;
}

PcdStatus read_tag_str(uint8_t page, char *text)
{
    uint8_t data[18];
    const PcdStatus status = PcdRead(page, data);
    if (status == PCD_OK) {
        for (int i = 0; i < 16; i++)
            std::snprintf(text + 2 * i, 3, "%02x", data[i]);
    } else if (status == PCD_CRC_ERROR) {
        std::memcpy(text, "CRC Error", 10);
    } else {
        std::memcpy(text, "Unknown error", 14);
    }
    return status;
}
