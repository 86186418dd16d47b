// A board between the daemon and another board: every call goes on to the
// inner board.  The feedback pin's board overrides the sleeps; the tests'
// observers and event drivers override what they watch.
#pragma once

#include "board.h"

class ForwardingBoard : public Board {
public:
    explicit ForwardingBoard(Board &inner) : inner_(inner) {}

    bool spi_open(const SpiConfig &config, SpiFailure &failure) override { return inner_.spi_open(config, failure); }
    SpiBus spi_bus() const override { return inner_.spi_bus(); }
    void spi_set_speed(uint32_t speed_khz) override { inner_.spi_set_speed(speed_khz); }
    void spi_transfer(uint8_t *buf, size_t len) override { inner_.spi_transfer(buf, len); }
    PinResult gpio_open(Output output, const PinConfig &pin, Message &reason) override
    {
        return inner_.gpio_open(output, pin, reason);
    }
    void gpio_set(Output output, uint8_t level) override { inner_.gpio_set(output, level); }
    void sleep_us(uint32_t usec) override { inner_.sleep_us(usec); }
    void idle_sleep_us(uint32_t usec) override { inner_.idle_sleep_us(usec); }
    uint64_t monotonic_ns() override { return inner_.monotonic_ns(); }
    void syslog(int priority, const char *message) override { inner_.syslog(priority, message); }
    uint64_t real_monotonic_ns() override { return inner_.real_monotonic_ns(); }
    int64_t wall_clock_ns() override { return inner_.wall_clock_ns(); }
    void real_sleep_us(uint32_t usec) override { inner_.real_sleep_us(usec); }

private:
    Board &inner_;
};
