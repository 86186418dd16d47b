/*
 * Answers SPI transfers from prepared data instead of a simulated chip. A test fills the scripts
 * and register values, runs driver code, then checks the log through the counting methods and
 * unused. Writes are logged but change nothing that is read later.
 */
#include "script_board.h"

#include "mfrc522.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Once the script has run out the fallback is returned without end, so a polling loop can go on
// reading.
uint8_t next(std::deque<uint8_t> &script, uint8_t otherwise)
{
    if (script.empty())
        return otherwise;
    const uint8_t v = script.front();
    script.pop_front();
    return v;
}

} // namespace

void ScriptBoard::spi_transfer(uint8_t *buf, size_t len)
{
    if (len != 2)
        std::abort();  // the driver never sends bursts
    const uint8_t first = buf[0];
    const bool read = first & SpiRead;
    const uint8_t address = (first & SpiAddressMask) >> 1;
    if (!read) {
        log.push_back({false, address, buf[1]});
        return;
    }
    uint8_t v = value[address];
    if (address == ComIrqReg)
        v = next(irq, v);
    else if (address == FIFODataReg)
        v = next(fifo, 0);
    log.push_back({true, address, v});
    // The reply overwrites the request in the caller's buffer, with the register's value in the
    // second byte.
    buf[0] = 0;
    buf[1] = v;
}

int ScriptBoard::reads_of(uint8_t address) const
{
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const RegisterAccess &a) {
        return a.read && a.address == address;
    }));
}

int ScriptBoard::writes_of(uint8_t address) const
{
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const RegisterAccess &a) {
        return !a.read && a.address == address;
    }));
}

std::string ScriptBoard::unused() const
{
    std::string text;
    if (!irq.empty())
        text += "ComIrqReg " + std::to_string(irq.size());
    if (!fifo.empty())
        text += (text.empty() ? "" : ", ") + std::string("FIFODataReg ") + std::to_string(fifo.size());
    return text;
}
