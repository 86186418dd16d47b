// The tagwatch daemon: start-up and the polling loop.
#pragma once

#include <cstdint>

// The sleep of a pass that found no tag.
inline constexpr uint32_t NO_TAG_SLEEP_US = 200000;

// Start-up steps; 0 when the polling loop may begin, otherwise the exit status.
int start_daemon(int argc, char **argv);
// One pass of the polling loop.
void poll_pass();
// Start-up, then the polling loop, which never ends; returns only the exit
// status of a failed start-up.
int tagwatch_main(int argc, char **argv);

// How many 10 ms checks a command gets before it is killed (6000: 60 s).
void set_command_poll_limit(int polls);
// The shell that runs the commands of tag lines ("/bin/sh"); tests point it
// at a file that cannot be run.
void set_shell_path(const char *path);

// How a dump file is made whole before it gets its name: an unnamed file
// linked in, or a temporary name renamed without replacing; in place where
// the filesystem offers neither.  The daemon starts with the first and moves
// down as the filesystem refuses; tests choose one.
enum class DumpMethod { unnamed_file, temporary_name, in_place };
void set_dump_method(DumpMethod method);

// What the hardware bring-up is given, from the start-up keys.
struct HardwareSettings {
    uint32_t spi_speed_khz = 0;
    uint8_t pin = 255;                // GPIO=; 255: no indicator pin
    const char *pin_text = "";        // GPIO= as written, for reports
    const char *spi_device = "";      // SPI_DEVICE=; empty: the board's choice
    const char *gpio_chip = "";       // GPIO_CHIP=; empty: the header's pin controller
};

// Opens the SPI bus to the reader and makes the indicator pin a low output,
// while the daemon still has the privileges it was started with.  0 when the
// bus is ready (a pin that cannot be used is reported and left out), 1 when
// the bus cannot be had (already reported).
int HW_init(const HardwareSettings &hardware);
