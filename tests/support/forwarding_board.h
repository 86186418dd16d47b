// A board between the daemon and another board: every call goes on to the
// inner board.  Observers and event drivers override what they watch.
#pragma once

#include "board.h"

class ForwardingBoard : public Board {
public:
    explicit ForwardingBoard(Board &inner) : inner_(inner) {}

    int init() override { return inner_.init(); }
    void gpio_fsel(uint8_t pin, uint8_t mode) override { inner_.gpio_fsel(pin, mode); }
    void gpio_write(uint8_t pin, uint8_t level) override { inner_.gpio_write(pin, level); }
    void spi_begin() override { inner_.spi_begin(); }
    void spi_setBitOrder(uint8_t order) override { inner_.spi_setBitOrder(order); }
    void spi_setDataMode(uint8_t mode) override { inner_.spi_setDataMode(mode); }
    void spi_setClockDivider(uint16_t divider) override { inner_.spi_setClockDivider(divider); }
    void spi_chipSelect(uint8_t cs) override { inner_.spi_chipSelect(cs); }
    void spi_setChipSelectPolarity(uint8_t cs, uint8_t active) override
    {
        inner_.spi_setChipSelectPolarity(cs, active);
    }
    void spi_transfern(char *buf, uint32_t len) override { inner_.spi_transfern(buf, len); }
    void sleep_us(uint32_t usec) override { inner_.sleep_us(usec); }
    void syslog(int priority, const char *message) override { inner_.syslog(priority, message); }

private:
    Board &inner_;
};
