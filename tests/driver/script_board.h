// A chip whose register reads follow a script: for the outcomes of the command
// engine that a working MFRC522 never produces (FIFO levels above 18, error
// bits in odd combinations, a wait that ends only at the last poll).
#pragma once

#include "bus_board.h"
#include "register_log.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class ScriptBoard final : public BusBoard {
public:
    uint8_t value[64] = {};          // what each register reads as; writes leave it alone
    std::deque<uint8_t> irq;         // successive reads of ComIrqReg; then value[ComIrqReg]
    std::deque<uint8_t> fifo;        // successive reads of FIFODataReg; then 0
    std::vector<RegisterAccess> log;

    int reads_of(uint8_t address) const;
    // The scripted reads that were never made ("ComIrqReg 2, FIFODataReg 1");
    // empty when the script was used up.
    std::string unused() const;
    int writes_of(uint8_t address) const;

    void spi_transfer(uint8_t *buf, size_t len) override;
    void syslog(int, const char *) override {}
};
