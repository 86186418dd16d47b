// A chip whose register reads follow a script: for the outcomes of the command
// engine that a working MFRC522 never produces (FIFO levels above 18, error
// bits in odd combinations, a wait that ends only at the last poll).
#pragma once

#include "board.h"
#include "register_log.h"

#include <cstdint>
#include <deque>
#include <vector>

class ScriptBoard final : public Board {
public:
    uint8_t value[64] = {};          // what each register reads as; writes leave it alone
    std::deque<uint8_t> irq;         // successive reads of ComIrqReg; then value[ComIrqReg]
    std::deque<uint8_t> fifo;        // successive reads of FIFODataReg; then 0
    std::vector<RegisterAccess> log;
    uint64_t slept_us = 0;

    int reads_of(uint8_t address) const;
    int writes_of(uint8_t address) const;

    int init() override { return 1; }
    void gpio_fsel(uint8_t, uint8_t) override {}
    void gpio_write(uint8_t, uint8_t) override {}
    void spi_begin() override {}
    void spi_setBitOrder(uint8_t) override {}
    void spi_setDataMode(uint8_t) override {}
    void spi_setClockDivider(uint16_t) override {}
    void spi_chipSelect(uint8_t) override {}
    void spi_setChipSelectPolarity(uint8_t, uint8_t) override {}
    void spi_transfern(char *buf, uint32_t len) override;
    void sleep_us(uint32_t usec) override { slept_us += usec; }
    void syslog(int, const char *) override {}
};
