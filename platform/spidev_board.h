// The spidev back end: the reader on a Linux spidev node, the output pins
// lines of the GPIO character device (uAPI v2).  The kernel's own drivers do
// the work, so it runs on every Linux board with the SPI controller enabled:
// the Raspberry Pi 5 (whose header the RP1 drives), and any Pi or other board
// by SPI_DEVICE=.  No root is needed, only access to the device nodes.
#pragma once

#include "device_tree.h"
#include "system_board.h"

class SpidevBoard final : public SystemBoard {
public:
    explicit SpidevBoard(System &system, const char *device_tree = DEVICE_TREE_COMPATIBLE)
        : SystemBoard(system), device_tree_(device_tree) {}

    static constexpr const char *DEFAULT_DEVICE = "/dev/spidev0.0";

    // A node that is missing is waited for, up to 30 s, as one that the
    // kernel's driver is still to make.  Where the node cannot be had the
    // failure's remedy says what to do: turn SPI on, join the group spi, or
    // free the chip select.
    bool spi_open(const SpiConfig &config, SpiFailure &failure) override;
    SpiBus spi_bus() const override;
    void spi_set_speed(uint32_t speed_khz) override { speed_hz_ = speed_khz * 1000; }
    // A failed transfer is told at once the first time, then at most once a
    // minute with the count of those that failed since the last line, so
    // that a flaky bus does not flood the journal.
    void spi_transfer(uint8_t *buf, size_t len) override;
    // On a Raspberry Pi the line is the GPIO= number on the header's pin
    // controller; elsewhere GPIO_CHIP= must name the chip.
    PinResult gpio_open(Output output, const PinConfig &pin, Message &reason) override;
    void gpio_set(Output output, uint8_t level) override;

private:
    // The node's descriptor, once it is there; -1 with errno.
    int open_node(const char *device);
    // A GPIO chip by path or label (nullptr: the header's pin controller);
    // its descriptor, or -1 with the reason.
    int open_chip(const char *chip, unsigned &lines, bool &header, Message &reason);
    void report_once(bool &reported, const char *what, int error);
    void tell_failed_transfers();

    const char *device_tree_;
    int spi_fd_ = -1;
    char device_[256] = "";
    uint32_t speed_hz_ = 0;
    uint8_t bits_per_word_ = 8;
    bool on_header_spi0_ = false;   // SPI0 of a Raspberry Pi, whose pins are header GPIOs 7..11
    // Failed transfers not told yet, the reason of the last, and when the
    // last line was told.
    unsigned untold_failures_ = 0;
    int failure_error_ = 0;
    bool told_failure_ = false;
    uint64_t told_failure_at_ns_ = 0;
    // Each output's line, and whether its last set failed (told once).
    struct OutputLine {
        int fd = -1;
        bool set_failed = false;
    };
    OutputLine lines_[OUTPUT_COUNT];
};
