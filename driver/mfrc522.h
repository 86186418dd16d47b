// Names of the MFRC522 registers, commands and bits that the driver uses, as
// the NXP data sheet gives them, and the ISO/IEC 14443-3 type A and MIFARE
// codes that it sends to tags.
#pragma once

#include <cstdint>

// Registers (6-bit addresses)
inline constexpr uint8_t CommandReg = 0x01;
inline constexpr uint8_t ComIEnReg = 0x02;
inline constexpr uint8_t ComIrqReg = 0x04;
inline constexpr uint8_t DivIrqReg = 0x05;
inline constexpr uint8_t ErrorReg = 0x06;
inline constexpr uint8_t Status2Reg = 0x08;
inline constexpr uint8_t FIFODataReg = 0x09;
inline constexpr uint8_t FIFOLevelReg = 0x0A;
inline constexpr uint8_t ControlReg = 0x0C;
inline constexpr uint8_t BitFramingReg = 0x0D;
inline constexpr uint8_t CollReg = 0x0E;
inline constexpr uint8_t ModeReg = 0x11;
inline constexpr uint8_t TxModeReg = 0x12;
inline constexpr uint8_t RxModeReg = 0x13;
inline constexpr uint8_t TxControlReg = 0x14;
inline constexpr uint8_t TxASKReg = 0x15;
inline constexpr uint8_t RxThresholdReg = 0x18;
inline constexpr uint8_t CRCResultRegH = 0x21;
inline constexpr uint8_t CRCResultRegL = 0x22;
inline constexpr uint8_t RFCfgReg = 0x26;
inline constexpr uint8_t GsNReg = 0x27;
inline constexpr uint8_t CWGsPReg = 0x28;
inline constexpr uint8_t TModeReg = 0x2A;
inline constexpr uint8_t TPrescalerReg = 0x2B;
inline constexpr uint8_t TReloadRegH = 0x2C;
inline constexpr uint8_t TReloadRegL = 0x2D;
inline constexpr uint8_t VersionReg = 0x37;

// VersionReg of NXP's chips
inline constexpr uint8_t MFRC522_VERSION_1_0 = 0x91;
inline constexpr uint8_t MFRC522_VERSION_2_0 = 0x92;

// SPI address byte
inline constexpr uint8_t SpiRead = 0x80;        // bit 7: 1 read, 0 write
inline constexpr uint8_t SpiAddressMask = 0x7E; // bits 6..1: the register address

// Commands (CommandReg)
inline constexpr uint8_t PCD_IDLE = 0x00;
inline constexpr uint8_t PCD_CALCCRC = 0x03;
inline constexpr uint8_t PCD_TRANSMIT = 0x04;
inline constexpr uint8_t PCD_TRANSCEIVE = 0x0C;
inline constexpr uint8_t PCD_AUTHENT = 0x0E;     // MFAuthent
inline constexpr uint8_t PCD_RESETPHASE = 0x0F;  // SoftReset

// ComIEnReg
inline constexpr uint8_t IRqInv = 0x80;
inline constexpr uint8_t TxIEn = 0x40;
inline constexpr uint8_t RxIEn = 0x20;
inline constexpr uint8_t IdleIEn = 0x10;
inline constexpr uint8_t LoAlertIEn = 0x04;
inline constexpr uint8_t ErrIEn = 0x02;
inline constexpr uint8_t TimerIEn = 0x01;

// ComIrqReg
inline constexpr uint8_t Set1 = 0x80;
inline constexpr uint8_t TxIRq = 0x40;
inline constexpr uint8_t RxIRq = 0x20;
inline constexpr uint8_t IdleIRq = 0x10;
inline constexpr uint8_t ErrIRq = 0x02;
inline constexpr uint8_t TimerIRq = 0x01;

// DivIrqReg
inline constexpr uint8_t CRCIRq = 0x04;

// ErrorReg
inline constexpr uint8_t BufferOvfl = 0x10;
inline constexpr uint8_t CollErr = 0x08;
inline constexpr uint8_t CRCErr = 0x04;
inline constexpr uint8_t ParityErr = 0x02;
inline constexpr uint8_t ProtocolErr = 0x01;

// Status2Reg
inline constexpr uint8_t MFCrypto1On = 0x08;

// FIFOLevelReg
inline constexpr uint8_t FlushBuffer = 0x80;
inline constexpr uint8_t FIFOLevel = 0x7F;

// ControlReg
inline constexpr uint8_t TStopNow = 0x80;
inline constexpr uint8_t RxLastBits = 0x07;

// BitFramingReg
inline constexpr uint8_t StartSend = 0x80;
inline constexpr uint8_t TxLastBits = 0x07;

// CollReg
inline constexpr uint8_t CollPos = 0x1F;

// TxControlReg
inline constexpr uint8_t Tx1RFEn = 0x01;
inline constexpr uint8_t Tx2RFEn = 0x02;

// TxModeReg and RxModeReg: 106 kBd both ways, no CRC_A by the chip after
// a reset; with TxCRCEn the chip sends a frame's CRC_A behind it, with
// RxCRCEn it checks the CRC_A of what it receives (CRCErr in ErrorReg).
inline constexpr uint8_t TxModeRegReset = 0x00;
inline constexpr uint8_t RxModeRegReset = 0x00;
inline constexpr uint8_t TxCRCEn = 0x80;
inline constexpr uint8_t RxCRCEn = 0x80;

// Status2Reg's writable bits after a reset: MFCrypto1On clear, the others
// (TempSensClear, I2CForceHS) unused here.
inline constexpr uint8_t Status2RegReset = 0x00;

// TModeReg
inline constexpr uint8_t TAuto = 0x80;

// TxASKReg
inline constexpr uint8_t Force100ASK = 0x40;

// ModeReg: the reset value with CRCPreset 01, the CRC_A preset 0x6363
inline constexpr uint8_t ModeRegReset = 0x3F;
inline constexpr uint8_t CRCPreset = 0x03;
inline constexpr uint8_t CRCPreset6363 = 0x01;

// Tag commands and codes (ISO/IEC 14443-3 type A, MIFARE)
inline constexpr uint8_t PICC_REQA = 0x26;
inline constexpr uint8_t PICC_WUPA = 0x52;         // wakes halted tags too
inline constexpr uint8_t PICC_SEL_CL1 = 0x93;
inline constexpr uint8_t PICC_SEL_CL2 = 0x95;
inline constexpr uint8_t PICC_SEL_CL3 = 0x97;
inline constexpr uint8_t PICC_CT = 0x88;           // cascade tag
// UID0 of a random 4-byte UID (ISO/IEC 14443-3), which may change at every activation
inline constexpr uint8_t PICC_UID0_RANDOM = 0x08;
inline constexpr uint8_t PICC_NVB_ANTICOLL = 0x20; // SEL and NVB only
inline constexpr uint8_t PICC_NVB_SELECT = 0x70;   // seven whole bytes
inline constexpr uint8_t PICC_SAK_CASCADE = 0x04;  // SAK: the UID goes on at the next level
// SAK bits of tags whose memory answers READ only after authentication:
// MIFARE Classic and its emulations, MIFARE Plus in security level 2.
inline constexpr uint8_t PICC_SAK_MIFARE_CLASSIC = 0x08;
inline constexpr uint8_t PICC_SAK_MIFARE_PLUS_SL2 = 0x10;
inline constexpr uint8_t PICC_HLTA = 0x50;
inline constexpr uint8_t PICC_READ = 0x30;
inline constexpr uint8_t PICC_WRITE = 0xA0;
inline constexpr uint8_t PICC_AUTHENT1A = 0x60;
inline constexpr uint8_t PICC_AUTHENT1B = 0x61;
inline constexpr uint8_t PICC_ACK = 0x0A;          // low nibble of a 4-bit ACK
