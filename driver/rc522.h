// MFRC522 reader chip: register access over SPI, the command engine, reset,
// antenna and CRC coprocessor, and the ISO/IEC 14443-3 type A and MIFARE card
// commands.
#pragma once

#include "report.h"   // the debug flag, which the command engine's traces follow

#include <cstdint>

using PcdStatus = uint8_t;
inline constexpr PcdStatus PCD_OK = 0;
inline constexpr PcdStatus PCD_NO_TAG = 1;
inline constexpr PcdStatus PCD_ERROR = 2;
inline constexpr PcdStatus PCD_CRC_ERROR = 3;
inline constexpr PcdStatus PCD_COLLISION = 4;

// Register access
uint8_t ReadRawRC(uint8_t address);
void WriteRawRC(uint8_t address, uint8_t value);
void SetBitMask(uint8_t address, uint8_t mask);
void ClearBitMask(uint8_t address, uint8_t mask);

// Command engine
PcdStatus PcdComMF522(uint8_t command, uint8_t *send, uint8_t send_length, uint8_t *answer,
                      uint8_t *answer_bits);

// Reset, antenna, CRC coprocessor
void InitRc522();
PcdStatus PcdReset();
void PcdAntennaOn();
void PcdAntennaOff();
void CalulateCRC(uint8_t *data, uint8_t length, uint8_t *result);

// Card detection and selection
PcdStatus PcdRequest(uint8_t request_code, uint8_t *atqa);
PcdStatus PcdAnticoll(uint8_t sel, uint8_t *uid_cln);
PcdStatus PcdSelect(uint8_t sel, const uint8_t *uid_cln);
// PcdSelect, frame for frame, with the SAK handed back as it came (written
// on PCD_OK only).  Like PcdSelect it checks no CRC_A, which would cost the
// coprocessor's frames at every selection.
PcdStatus PcdSelectSakUnchecked(uint8_t sel, const uint8_t *uid_cln, uint8_t *sak);
PcdStatus PcdHalt();

// The presence check's frames, which are the daemon's own, not those of
// the request path: a short timer, CRC_A sent and checked by the chip, and
// HLTA with no wait for an answer.  PcdPresenceBegin sets the short timer;
// PcdPresenceEnd puts back what the check changes (the timer, TxModeReg,
// RxModeReg) as the reset left it, for the next request.
void PcdPresenceBegin();
void PcdPresenceEnd();
// WUPA, which wakes idle and halted tags alike: PCD_OK when any tag
// answered, whether or not their ATQAs collided, and the chip then set for
// the SELECTs (whole bytes, CRC_A by the chip, Crypto1 off); PCD_NO_TAG when
// none answered before the timer ran out; PCD_ERROR when the chip never
// said.
PcdStatus PcdWakeUp();
// SELECT of one cascade level, after PcdWakeUp, with the SAK handed back:
// PCD_OK for a SAK whose CRC_A the chip found right, PCD_CRC_ERROR when it
// found it wrong, PCD_ERROR for any other answer or none.  The SAK is
// written on PCD_OK only.
PcdStatus PcdSelectSak(uint8_t sel, const uint8_t *uid_cln, uint8_t *sak);
// HLTA by Transmit, with the chip's CRC_A: it ends when the frame is sent,
// since no tag answers it.
void PcdHaltTransmit();

// Block read and write
PcdStatus PcdRead(uint8_t block, uint8_t *data);
PcdStatus PcdWrite(uint8_t block, const uint8_t *data);
PcdStatus PcdAuthState(uint8_t auth_command, uint8_t block, const uint8_t *key, const uint8_t *uid);
