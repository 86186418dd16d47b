// The tagwatch daemon: start-up and the polling loop.
#pragma once

#include <cstdint>

// The sleep of a pass that found no tag.
inline constexpr uint32_t NO_TAG_SLEEP_US = 200000;

// Opens /dev/null on each of standard input, output and error that is
// closed, so that no file the program opens later takes a standard stream's
// number (to be written to as standard error, or handed to the commands as
// theirs).  The first thing a program's main does.  False, with errno set,
// when /dev/null cannot be had.
bool fill_standard_streams();

// Start-up steps; 0 when the polling loop may begin, otherwise the exit status.
int start_daemon(int argc, char **argv);
// One pass of the polling loop.
void poll_pass();
// Start-up, then the polling loop, which never ends; returns only the exit
// status of a failed start-up.
int tagwatch_main(int argc, char **argv);

// What the hardware bring-up is given, from the start-up keys.
struct HardwareSettings {
    uint32_t spi_speed_khz = 0;
    uint8_t pin = 255;                // GPIO=; 255: no indicator pin
    const char *pin_text = "";        // GPIO= as written, for reports
    uint8_t feedback_pin = 255;       // FEEDBACK_PIN=; 255: no feedback pin
    const char *feedback_pin_text = "";
    const char *spi_device = "";      // SPI_DEVICE=; empty: the board's choice
    const char *gpio_chip = "";       // GPIO_CHIP=; empty: the header's pin controller
};

// Opens the SPI bus to the reader and makes the indicator and feedback pins
// low outputs, while the daemon still has the privileges it was started
// with.  0 when the bus is ready (a pin that cannot be used is reported and
// left out), 1 when the bus cannot be had (already reported).
int HW_init(const HardwareSettings &hardware);
