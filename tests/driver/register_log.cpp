/*
 * Replays a register log to recover the commands handed to the chip. Writes update a picture of
 * the FIFO, the framing bits and the CRC flag, and a command write copies all three into a new
 * SentFrame. transmitted then filters that list.
 */
#include "register_log.h"

#include "mfrc522.h"

std::vector<SentFrame> sent_frames(const std::vector<RegisterAccess> &log)
{
    std::vector<SentFrame> sent;
    std::vector<uint8_t> fifo;
    uint8_t framing = 0;
    bool chip_crc = false;        // TxCRCEn, clear after a reset
    bool awaiting_start = false;  // the last frame is a Transceive not yet started
    for (const RegisterAccess &a : log) {
        if (a.read)
            continue;
        if (a.address == BitFramingReg) {
            framing = a.value & TxLastBits;
            // Transceive sends only at StartSend, so the bit count written with it replaces the
            // one copied at the command write.
            if (awaiting_start && (a.value & StartSend)) {
                sent.back().tx_last_bits = framing;
                awaiting_start = false;
            }
        } else if (a.address == TxModeReg) {
            chip_crc = a.value & TxCRCEn;
        } else if (a.address == FIFODataReg) {
            fifo.push_back(a.value);
        } else if (a.address == CommandReg && a.value == PCD_IDLE) {
            // Only Idle empties the picture; bytes written without it join those of the previous
            // command.
            fifo.clear();
        } else if (a.address == CommandReg) {
            if (a.value == PCD_RESETPHASE)
                chip_crc = false;
            sent.push_back({a.value, fifo, framing, chip_crc});
            awaiting_start = a.value == PCD_TRANSCEIVE;
        }
    }
    return sent;
}

std::vector<SentFrame> transmitted(const std::vector<RegisterAccess> &log)
{
    std::vector<SentFrame> out;
    for (const SentFrame &f : sent_frames(log))
        if (f.command == PCD_TRANSCEIVE || f.command == PCD_TRANSMIT)
            out.push_back(f);
    return out;
}
