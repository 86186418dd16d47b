#include "rc522.h"

#include "board.h"
#include "mfrc522.h"
#include "report.h"

#include <cstring>

namespace {

// Every card command builds its frame in, and receives its answer into, one
// buffer of this size: a 16-byte block and its CRC_A.
constexpr uint8_t FrameSize = 18;

constexpr int CommandPolls = 150;
constexpr uint32_t CommandPollUs = 200;
constexpr int CrcPolls = 255;
constexpr uint32_t ResetSleepUs = 10000;
// ISO/IEC 14443-3: a tag needs up to 5 ms of unmodulated field to power up
// before it answers, and the reader waits at least 5.1 ms before its first
// request.
constexpr uint32_t FieldGuardUs = 5100;
constexpr int AnticollExchanges = 32;

constexpr uint8_t UidBits = 32;     // UID CLn; the BCC follows
constexpr uint8_t UidBccBytes = 5;
constexpr uint8_t ShortFrameBits = 7;  // REQA and WUPA go out as 7 bits
constexpr uint8_t WholeBytes = 0;      // TxLastBits for every other frame
constexpr uint8_t AtqaBits = 16;
constexpr uint8_t SakBits = 24;     // SAK and its CRC_A
constexpr uint8_t BlockBits = 144;  // 16 data bytes and their CRC_A
constexpr uint8_t AckBits = 4;
constexpr uint8_t Nibble = 0x0F;

// Timer: TPrescaler 3390 gives ticks of about 0.5 ms; 31 ticks (reload 30)
// let a tag about 15.5 ms to begin its answer.
constexpr uint16_t TPrescaler = 0xD3E;
constexpr uint16_t TReload = 30;
// The presence check's frames wait 3 ticks (reload 2), about 1.5 ms: a tag
// answers WUPA and SELECT within 0.1 ms (ISO/IEC 14443-3).  Only the low
// byte differs from the reset's.
constexpr uint16_t TReloadCheck = 2;
static_assert(TReloadCheck >> 8 == TReload >> 8);

struct RegisterValue {
    uint8_t address;
    uint8_t value;
};

const RegisterValue reset_configuration[] = {
    {TModeReg, static_cast<uint8_t>(TAuto | (TPrescaler >> 8))},
    {TPrescalerReg, static_cast<uint8_t>(TPrescaler & 0xFF)},
    {TReloadRegL, static_cast<uint8_t>(TReload & 0xFF)},
    {TReloadRegH, static_cast<uint8_t>(TReload >> 8)},
    {TxASKReg, Force100ASK},
    {ModeReg, static_cast<uint8_t>((ModeRegReset & ~CRCPreset) | CRCPreset6363)},
    {RxThresholdReg, 0x84},  // MinLevel 8, CollLevel 4
    {RFCfgReg, 0x68},        // RxGain 43 dB
    {GsNReg, 0xFF},          // CWGsN and ModGsN strongest
    {CWGsPReg, 0x2F},        // CWGsP 47 of 63
};

uint8_t address_byte(uint8_t address)
{
    return static_cast<uint8_t>((address << 1) & SpiAddressMask);
}

// Bit i of a little-endian bit string, least significant bit of byte 0 first,
// as ISO/IEC 14443-3 sends UID CLn.
bool get_bit(const uint8_t *bits, unsigned i)
{
    return (bits[i / 8] >> (i % 8)) & 1;
}

void put_bit(uint8_t *bits, unsigned i, bool value)
{
    const uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
    bits[i / 8] = value ? (bits[i / 8] | mask) : (bits[i / 8] & ~mask);
}

PcdStatus transceive(uint8_t *frame, uint8_t length, uint8_t *answer_bits)
{
    return PcdComMF522(PCD_TRANSCEIVE, frame, length, frame, answer_bits);
}

// Appends the CRC_A of the first length bytes of the frame behind them.
void append_crc(uint8_t *frame, uint8_t length)
{
    CalulateCRC(frame, length, frame + length);
}

// Whether the two bytes behind the first length bytes of the frame are
// their CRC_A.
bool crc_follows(uint8_t *frame, uint8_t length)
{
    uint8_t crc[2];
    CalulateCRC(frame, length, crc);
    return crc[0] == frame[length] && crc[1] == frame[length + 1];
}

// The presence check's engine: one frame by Transceive or Transmit, waited
// for as PcdComMF522 waits, in fewer bus frames: every register written
// whole instead of read, changed and written back, and ComIEnReg, which
// only drives the IRQ pin, left alone.  Transceive ends at an answer
// (RxIRq), or at the timer (TimerIRq) when none comes; Transmit at the end
// of its frame (IdleIRq).  Returns the ComIrqReg value that ended the wait,
// 0 when none did within the poll bound.  BitFramingReg is left at whole
// bytes, StartSend clear.
uint8_t check_exchange(uint8_t command, const uint8_t *send, uint8_t length, uint8_t framing)
{
    const bool transceive = command == PCD_TRANSCEIVE;
    const uint8_t done = transceive ? static_cast<uint8_t>(RxIRq | IdleIRq | TimerIRq) : IdleIRq;
    WriteRawRC(ComIrqReg, static_cast<uint8_t>(~Set1));  // Set1 clear: clears every request
    WriteRawRC(FIFOLevelReg, FlushBuffer);
    WriteRawRC(CommandReg, PCD_IDLE);
    for (uint8_t i = 0; i < length; i++)
        WriteRawRC(FIFODataReg, send[i]);
    WriteRawRC(CommandReg, command);
    if (transceive)
        WriteRawRC(BitFramingReg, StartSend | framing);
    uint8_t irq = 0;
    for (int poll = 0; poll < CommandPolls && (irq & done) == 0; poll++) {
        board().sleep_us(CommandPollUs);
        irq = ReadRawRC(ComIrqReg);
    }
    if (transceive)
        WriteRawRC(BitFramingReg, WholeBytes);
    return (irq & done) != 0 ? irq : 0;
}

// REQA or WUPA: one byte sent as a short frame of 7 bits.
PcdStatus short_frame(uint8_t code, uint8_t *frame, uint8_t *answer_bits)
{
    WriteRawRC(BitFramingReg, ShortFrameBits);
    frame[0] = code;
    return transceive(frame, 1, answer_bits);
}

// The seven bytes of a SELECT of one cascade level before its CRC_A: SEL,
// NVB, UID CLn and its BCC.
constexpr uint8_t SelectBytes = 7;

void select_bytes(uint8_t sel, const uint8_t *uid_cln, uint8_t *frame)
{
    frame[0] = sel;
    frame[1] = PICC_NVB_SELECT;
    std::memcpy(frame + 2, uid_cln, 4);
    frame[6] = uid_cln[0] ^ uid_cln[1] ^ uid_cln[2] ^ uid_cln[3];
}

// SELECT of one cascade level: its seven bytes and the CRC_A.  PCD_OK when
// a SAK and its CRC_A came into the frame, PCD_ERROR otherwise.
PcdStatus select_level(uint8_t sel, const uint8_t *uid_cln, uint8_t *frame)
{
    uint8_t bits = 0;
    select_bytes(sel, uid_cln, frame);
    append_crc(frame, SelectBytes);
    ClearBitMask(Status2Reg, MFCrypto1On);
    return transceive(frame, SelectBytes + 2, &bits) == PCD_OK && bits == SakBits ? PCD_OK : PCD_ERROR;
}

// Whether ErrorReg tells of a bit collision, which debug mode shows.
bool collided(uint8_t error)
{
    if ((error & CollErr) == 0)
        return false;
    report(ReportKind::debug_trace, "COllision \n");
    return true;
}

bool is_ack(PcdStatus status, uint8_t bits, const uint8_t *frame)
{
    return status == PCD_OK && bits == AckBits && (frame[0] & Nibble) == PICC_ACK;
}

// Both antenna drivers on, and the field left unmodulated for the guard
// time, so that whatever follows finds the tags in it powered up.
void field_on()
{
    SetBitMask(TxControlReg, Tx1RFEn | Tx2RFEn);
    board().sleep_us(FieldGuardUs);
}

} // namespace

uint8_t ReadRawRC(uint8_t address)
{
    uint8_t buf[2] = {static_cast<uint8_t>(SpiRead | address_byte(address)), 0};
    board().spi_transfer(buf, sizeof buf);
    return buf[1];
}

void WriteRawRC(uint8_t address, uint8_t value)
{
    uint8_t buf[2] = {address_byte(address), value};
    board().spi_transfer(buf, sizeof buf);
}

void SetBitMask(uint8_t address, uint8_t mask)
{
    WriteRawRC(address, ReadRawRC(address) | mask);
}

void ClearBitMask(uint8_t address, uint8_t mask)
{
    WriteRawRC(address, ReadRawRC(address) & ~mask);
}

PcdStatus PcdComMF522(uint8_t command, uint8_t *send, uint8_t send_length, uint8_t *answer,
                      uint8_t *answer_bits)
{
    uint8_t irq_enable = 0;
    uint8_t wait_irq = 0;
    if (command == PCD_TRANSCEIVE) {
        irq_enable = TxIEn | RxIEn | IdleIEn | LoAlertIEn | ErrIEn | TimerIEn;
        wait_irq = RxIRq | IdleIRq;
    } else if (command == PCD_AUTHENT) {
        irq_enable = IdleIEn | ErrIEn;
        wait_irq = IdleIRq;
    }

    WriteRawRC(ComIEnReg, irq_enable | IRqInv);
    ClearBitMask(ComIrqReg, Set1);
    SetBitMask(FIFOLevelReg, FlushBuffer);
    WriteRawRC(CommandReg, PCD_IDLE);
    for (uint8_t i = 0; i < send_length; i++)
        WriteRawRC(FIFODataReg, send[i]);
    WriteRawRC(CommandReg, command);
    if (command == PCD_TRANSCEIVE)
        SetBitMask(BitFramingReg, StartSend);

    uint8_t irq = 0;
    bool ended = false;
    for (int poll = 0; poll < CommandPolls && !ended; poll++) {
        board().sleep_us(CommandPollUs);
        irq = ReadRawRC(ComIrqReg);
        ended = (irq & (TimerIRq | wait_irq)) != 0;
    }
    ClearBitMask(BitFramingReg, StartSend);
    if (!ended)
        return PCD_ERROR;

    PcdStatus status = PCD_ERROR;
    const uint8_t error = ReadRawRC(ErrorReg);
    if (!(error & (BufferOvfl | ProtocolErr))) {
        status = (irq & irq_enable & TimerIRq) ? PCD_NO_TAG : PCD_OK;
        if (command == PCD_TRANSCEIVE) {
            const uint8_t level = ReadRawRC(FIFOLevelReg) & FIFOLevel;
            const uint8_t last_bits = ReadRawRC(ControlReg) & RxLastBits;
            // One byte holds the count, so it wraps for FIFO levels of 32 and more.
            *answer_bits = static_cast<uint8_t>(last_bits ? (level - 1) * 8 + last_bits : level * 8);
            uint8_t count = level;
            if (count == 0)
                count = 1;
            else if (count > FrameSize)
                count = FrameSize;
            for (uint8_t i = 0; i < count; i++)
                answer[i] = ReadRawRC(FIFODataReg);
        }
    }
    if (collided(error))
        status = PCD_COLLISION;
    return status;
}

void InitRc522()
{
    PcdReset();
    PcdAntennaOn();
}

PcdStatus PcdReset()
{
    WriteRawRC(CommandReg, PCD_RESETPHASE);
    board().sleep_us(ResetSleepUs);
    PcdAntennaOff();
    board().sleep_us(ResetSleepUs);
    field_on();
    for (const RegisterValue &r : reset_configuration)
        WriteRawRC(r.address, r.value);
    return PCD_OK;
}

void PcdAntennaOn()
{
    if (!(ReadRawRC(TxControlReg) & (Tx1RFEn | Tx2RFEn)))
        field_on();
}

void PcdAntennaOff()
{
    ClearBitMask(TxControlReg, Tx1RFEn | Tx2RFEn);
}

void CalulateCRC(uint8_t *data, uint8_t length, uint8_t *result)
{
    WriteRawRC(DivIrqReg, CRCIRq);  // Set2 clear: clears the request
    WriteRawRC(CommandReg, PCD_IDLE);
    SetBitMask(FIFOLevelReg, FlushBuffer);
    for (uint8_t i = 0; i < length; i++)
        WriteRawRC(FIFODataReg, data[i]);
    WriteRawRC(CommandReg, PCD_CALCCRC);
    for (int poll = 0; poll < CrcPolls; poll++) {
        if (ReadRawRC(DivIrqReg) & CRCIRq)
            break;
    }
    result[0] = ReadRawRC(CRCResultRegL);
    result[1] = ReadRawRC(CRCResultRegH);
}

PcdStatus PcdRequest(uint8_t request_code, uint8_t *atqa)
{
    uint8_t frame[FrameSize];
    uint8_t bits = 0;
    const PcdStatus status = short_frame(request_code, frame, &bits);
    if (status == PCD_OK && bits == AtqaBits) {
        atqa[0] = frame[0];
        atqa[1] = frame[1];
        return PCD_OK;
    }
    if (status == PCD_COLLISION || status == PCD_NO_TAG)
        return status;
    return PCD_ERROR;
}

// The answers after a collision begin with the first unknown bit.  RxAlign
// stays 0, so they arrive from bit 0 of the first FIFO byte and CollPos counts
// from their first bit; they are shifted into place behind the known bits here.
PcdStatus PcdAnticoll(uint8_t sel, uint8_t *uid_cln)
{
    uint8_t frame[FrameSize];
    uint8_t uid_bcc[UidBccBytes] = {};
    uint8_t known = 0;     // bits of UID CLn known so far
    uint8_t framing = 0;   // TxLastBits as written
    PcdStatus status = PCD_ERROR;

    WriteRawRC(BitFramingReg, framing);
    for (int exchange = 0; exchange < AnticollExchanges; exchange++) {
        const uint8_t whole = known / 8;
        const uint8_t partial = known % 8;
        const uint8_t known_bytes = static_cast<uint8_t>(whole + (partial ? 1 : 0));
        frame[0] = sel;
        // NVB: whole bytes sent in the high nibble, bits of a partial byte in the low one.
        frame[1] = static_cast<uint8_t>(PICC_NVB_ANTICOLL + 0x10 * whole + partial);
        std::memcpy(frame + 2, uid_bcc, known_bytes);
        if (partial != framing) {
            framing = partial;
            WriteRawRC(BitFramingReg, framing);
        }
        uint8_t bits = 0;
        status = transceive(frame, 2 + known_bytes, &bits);

        // Bits before a collision are as received; the rest of UID CLn and BCC
        // follows if there was none.
        unsigned take = UidBccBytes * 8 - known;
        unsigned next = 0;
        if (status == PCD_COLLISION) {
            const uint8_t pos = ReadRawRC(CollReg) & CollPos;
            take = (pos ? pos : UidBits) - 1;
            next = known + take + 1;
            // Tags differ within UID CLn; a collision beyond it comes only from
            // a bus without a working chip, and would run past the buffers.
            if (next > UidBits)
                break;
        }
        for (unsigned i = 0; i < take && i < bits; i++)
            put_bit(uid_bcc, known + i, get_bit(frame, i));
        if (status != PCD_COLLISION)
            break;
        // The tags with a 1 at the collision go on; bits above it are unknown.
        for (unsigned i = next - 1; i < UidBccBytes * 8; i++)
            put_bit(uid_bcc, i, i == next - 1);
        known = static_cast<uint8_t>(next);
    }
    if (framing != 0)
        WriteRawRC(BitFramingReg, WholeBytes);  // SELECT goes out in whole bytes
    if (status != PCD_OK)
        return status;

    std::memcpy(uid_cln, uid_bcc, 4);
    const uint8_t bcc = uid_bcc[0] ^ uid_bcc[1] ^ uid_bcc[2] ^ uid_bcc[3];
    return bcc == uid_bcc[4] ? PCD_OK : PCD_ERROR;
}

PcdStatus PcdSelect(uint8_t sel, const uint8_t *uid_cln)
{
    uint8_t sak;
    return PcdSelectSakUnchecked(sel, uid_cln, &sak);
}

PcdStatus PcdSelectSakUnchecked(uint8_t sel, const uint8_t *uid_cln, uint8_t *sak)
{
    uint8_t frame[FrameSize];
    if (select_level(sel, uid_cln, frame) != PCD_OK)
        return PCD_ERROR;
    *sak = frame[0];
    return PCD_OK;
}

void PcdPresenceBegin()
{
    WriteRawRC(TReloadRegL, static_cast<uint8_t>(TReloadCheck & 0xFF));
}

void PcdPresenceEnd()
{
    WriteRawRC(TReloadRegL, static_cast<uint8_t>(TReload & 0xFF));
    WriteRawRC(TxModeReg, TxModeRegReset);
    WriteRawRC(RxModeReg, RxModeRegReset);
}

PcdStatus PcdWakeUp()
{
    const uint8_t frame[1] = {PICC_WUPA};
    const uint8_t irq = check_exchange(PCD_TRANSCEIVE, frame, 1, ShortFrameBits);
    // Any answer counts, however garbled by a collision of ATQAs; ErrorReg
    // is read only when the chip says there is an error.
    if (irq & ErrIRq)
        (void)collided(ReadRawRC(ErrorReg));
    if ((irq & (RxIRq | IdleIRq)) == 0)
        return irq & TimerIRq ? PCD_NO_TAG : PCD_ERROR;
    WriteRawRC(TxModeReg, TxModeRegReset | TxCRCEn);
    WriteRawRC(RxModeReg, RxModeRegReset | RxCRCEn);
    WriteRawRC(Status2Reg, Status2RegReset);  // MFCrypto1On clear: the SELECTs go out in the clear
    return PCD_OK;
}

// The chip may keep the CRC_A it checked in the FIFO behind the SAK or not:
// either is a SAK.
PcdStatus PcdSelectSak(uint8_t sel, const uint8_t *uid_cln, uint8_t *sak)
{
    uint8_t frame[SelectBytes];
    select_bytes(sel, uid_cln, frame);
    if ((check_exchange(PCD_TRANSCEIVE, frame, sizeof frame, WholeBytes) & (RxIRq | IdleIRq)) == 0)
        return PCD_ERROR;
    const uint8_t error = ReadRawRC(ErrorReg);
    const uint8_t level = ReadRawRC(FIFOLevelReg) & FIFOLevel;
    if (collided(error) || (error & (BufferOvfl | ParityErr | ProtocolErr)) != 0 || (level != 1 && level != 3))
        return PCD_ERROR;
    if (error & CRCErr)
        return PCD_CRC_ERROR;
    *sak = ReadRawRC(FIFODataReg);
    return PCD_OK;
}

// TAuto started the timer at the frame's end; stopped, it cannot end the
// wait of a later frame that begins before it would have run out.
void PcdHaltTransmit()
{
    const uint8_t frame[2] = {PICC_HLTA, 0x00};
    (void)check_exchange(PCD_TRANSMIT, frame, sizeof frame, WholeBytes);
    WriteRawRC(ControlReg, TStopNow);
}

PcdStatus PcdHalt()
{
    uint8_t frame[FrameSize];
    uint8_t bits = 0;
    frame[0] = PICC_HLTA;
    frame[1] = 0x00;
    append_crc(frame, 2);
    return transceive(frame, 4, &bits);
}

PcdStatus PcdRead(uint8_t block, uint8_t *data)
{
    uint8_t frame[FrameSize];
    uint8_t bits = 0;
    frame[0] = PICC_READ;
    frame[1] = block;
    append_crc(frame, 2);
    const PcdStatus status = transceive(frame, 4, &bits);
    const bool crc_ok = crc_follows(frame, 16);
    if (status != PCD_OK || bits != BlockBits)
        return PCD_ERROR;
    std::memcpy(data, frame, 16);
    return crc_ok ? PCD_OK : PCD_CRC_ERROR;
}

PcdStatus PcdWrite(uint8_t block, const uint8_t *data)
{
    uint8_t frame[FrameSize];
    uint8_t bits = 0;
    frame[0] = PICC_WRITE;
    frame[1] = block;
    append_crc(frame, 2);
    PcdStatus status = transceive(frame, 4, &bits);
    if (!is_ack(status, bits, frame))
        return PCD_ERROR;
    std::memcpy(frame, data, 16);
    append_crc(frame, 16);
    status = transceive(frame, FrameSize, &bits);
    return is_ack(status, bits, frame) ? PCD_OK : PCD_ERROR;
}

PcdStatus PcdAuthState(uint8_t auth_command, uint8_t block, const uint8_t *key, const uint8_t *uid)
{
    uint8_t frame[FrameSize];
    uint8_t bits = 0;
    frame[0] = auth_command;
    frame[1] = block;
    std::memcpy(frame + 2, key, 6);
    std::memcpy(frame + 8, uid, 4);
    if (PcdComMF522(PCD_AUTHENT, frame, 12, frame, &bits) != PCD_OK)
        return PCD_ERROR;
    return ReadRawRC(Status2Reg) & MFCrypto1On ? PCD_OK : PCD_ERROR;
}
