// A board with no reader that keeps what reaches syslog, for tests of
// modules that report: "err MESSAGE|" or "info MESSAGE|" per call.
#pragma once

#include "bus_board.h"
#include "daemon_harness.h"
#include "report.h"

#include <syslog.h>

#include <cstdint>
#include <functional>
#include <string>

class SyslogBoard : public BusBoard {
public:
    std::string log;

    void spi_transfer(uint8_t *, size_t) override {}
    void syslog(int priority, const char *message) override
    {
        const char *name = priority == (LOG_DAEMON | LOG_ERR)    ? "err "
                           : priority == (LOG_DAEMON | LOG_INFO) ? "info "
                                                                 : "other ";
        log += name + std::string(message) + "|";
    }
};

// Runs body in a child on a SyslogBoard, in debug mode or not: the result is
// what body gives, then what reached the board's syslog.
inline Outcome run_on_syslog_board(const TempDir &dir, uint8_t debug_mode, const std::function<std::string()> &body)
{
    return run_in_child(dir, [&](int fd) {
        SyslogBoard board;
        set_board(board);
        debug = debug_mode;
        const std::string given = body();
        put_result(fd, given + board.log);
        return 0;
    });
}
