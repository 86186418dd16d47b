// The part of a real back end's board that is the machine's: sleeping, the
// clock and syslog, each forwarded to the System below, once for every back
// end.
#pragma once

#include "board.h"
#include "system.h"

class SystemBoard : public Board {
public:
    void sleep_us(uint32_t usec) final { system_.sleep_us(usec); }
    void idle_sleep_us(uint32_t usec) final { system_.idle_sleep_us(usec); }
    uint64_t monotonic_ns() final { return system_.monotonic_ns(); }
    void syslog(int priority, const char *message) final { system_.syslog(priority, message); }

protected:
    explicit SystemBoard(System &system) : system_(system) {}

    System &system_;
};
