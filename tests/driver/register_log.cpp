/*
 * Replays the writes of a log against a model of the FIFO and of TxLastBits, and takes a snapshot
 * of both at each command other than Idle.
 */
#include "register_log.h"

#include "mfrc522.h"

std::vector<SentFrame> sent_frames(const std::vector<RegisterAccess> &log)
{
    std::vector<SentFrame> sent;
    std::vector<uint8_t> fifo;
    uint8_t framing = 0;
    for (const RegisterAccess &a : log) {
        if (a.read)
            continue;
        // Only Idle empties the modelled FIFO; without one, the bytes of a command are counted
        // again for the next.
        if (a.address == BitFramingReg)
            framing = a.value & TxLastBits;
        else if (a.address == FIFODataReg)
            fifo.push_back(a.value);
        else if (a.address == CommandReg && a.value == PCD_IDLE)
            fifo.clear();
        else if (a.address == CommandReg)
            sent.push_back({a.value, fifo, framing});
    }
    return sent;
}

std::vector<SentFrame> transmitted(const std::vector<RegisterAccess> &log)
{
    std::vector<SentFrame> out;
    for (const SentFrame &f : sent_frames(log))
        if (f.command == PCD_TRANSCEIVE)
            out.push_back(f);
    return out;
}
