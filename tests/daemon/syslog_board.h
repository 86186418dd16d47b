// A board with no reader that keeps what reaches syslog, for tests of
// modules that report: "err MESSAGE|" or "info MESSAGE|" per call.
#pragma once

#include "board.h"

#include <syslog.h>

#include <string>

class SyslogBoard : public Board {
public:
    std::string log;

    bool spi_open(const SpiConfig &, Message &) override { return true; }
    void spi_transfer(uint8_t *, size_t) override {}
    PinResult gpio_open(const PinConfig &, Message &) override { return PinResult::ready; }
    void gpio_set(uint8_t) override {}
    void sleep_us(uint32_t) override {}
    void syslog(int priority, const char *message) override
    {
        const char *name = priority == (LOG_DAEMON | LOG_ERR)    ? "err "
                           : priority == (LOG_DAEMON | LOG_INFO) ? "info "
                                                                 : "other ";
        log += name + std::string(message) + "|";
    }
};
