// What the fuzz targets share: a board whose chip answers every register read
// with the next byte of the fuzz input, and the sandbox the targets run in.
#pragma once

#include "bus_board.h"

#include <cstddef>
#include <cstdint>
#include <string>

// A reader chip gone mad.  Every register read answers the next input byte,
// from the start again when the input is used up (an empty input answers 0),
// so a short input makes interrupts that always come or never come.  Writes
// go nowhere.  Counts frames and virtual sleep, so that a target can tell a
// loop that is not bounded.
class ChaosBoard final : public BusBoard {
public:
    ChaosBoard(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint64_t frames = 0;
    // Called with every syslog message, when set.
    void (*on_report)(const char *message) = nullptr;

    void spi_transfer(uint8_t *buf, size_t len) override;
    void syslog(int priority, const char *message) override;

private:
    uint8_t next();

    const uint8_t *data_;
    size_t size_;
    size_t position_ = 0;
};

// A fuzz target never runs as root: the daemon's start-up switches user and
// group, which would change the fuzzing process itself for good.  Root drops
// to nobody here, before the first input.
void leave_root();

// Writes a file through a new name and renames it over the old one, as an
// editor does; aborts on failure.
void replace_file(const std::string &path, const void *data, size_t size);

// Removes every file in a directory (not the directory itself).
void empty_dir(const std::string &dir);

// Points the daemon at a configuration file.
void use_config_file(const std::string &path);
