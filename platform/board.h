// The one seam between tagwatch and the machine it runs on.
//
// The daemon and the reader driver reach the SPI bus, the output pins,
// sleeping, the clock and syslog only through a Board.  The real back ends drive the
// BCM2835's SPI0 through the bcm2835 library, or Linux spidev and the GPIO
// character device; the simulated reader stands behind the same interface
// with a modelled MFRC522 and tags, so that the whole daemon runs on any
// Linux machine.
#pragma once

#include <cstddef>
#include <cstdint>

// The SPI bus to the reader, handed over once at bring-up.
struct SpiConfig {
    uint32_t speed_khz = 0;        // the clock never runs faster
    uint8_t mode = 0;              // CPOL 0, CPHA 0: clock idle low, data sampled on the rising edge
    uint8_t bits_per_word = 8;
    bool msb_first = true;
    const char *device = nullptr;  // a spidev node (SPI_DEVICE=); nullptr: the board's own choice
};

// The output pins the daemon drives: the indicator, high while a tag is
// handled (GPIO=), and the feedback pin, whose patterns tell an accepted tag
// from a refused one (FEEDBACK_PIN=).
enum class Output : uint8_t { indicator, feedback };
inline constexpr size_t OUTPUT_COUNT = 2;

// The line of an output pin.
struct PinConfig {
    unsigned line = 0;             // on a Raspberry Pi the BCM GPIO number of a header pin
    const char *chip = nullptr;    // GPIO_CHIP= : a GPIO chip's path or label; nullptr: the header's
};

enum class PinResult {
    ready,     // an output, low
    bus_pin,   // the line is one of the reader's SPI pins: driving it would break the bus
    failed,    // the reason says why
};

// A line of text that a back end hands to the daemon's report.
struct Message {
    char text[320] = "";   // room for the longest remedy with a long device path
    void format(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
};

// Why the bus cannot be had.
struct SpiFailure {
    Message line;     // the failure, such as "Can't init bcm2835!\n"
    Message remedy;   // what to do about it, when the back end can tell; empty otherwise
};

// The open bus, as the daemon tells it.
struct SpiBus {
    const char *device = nullptr;  // the spidev node; nullptr: SPI0 driven through /dev/mem
    uint32_t clock_khz = 0;        // the SPI clock (spidev: the most the kernel may run it at)
    uint16_t divider = 0;          // SPI0's clock divider, through /dev/mem
};

class Board {
public:
    virtual ~Board() = default;

    // Opens the bus with the settings, while the daemon still has the
    // privileges it was started with.  False when the bus cannot be had;
    // failure then says why.
    virtual bool spi_open(const SpiConfig &config, SpiFailure &failure) = 0;
    // The open bus and its clock.
    virtual SpiBus spi_bus() const = 0;
    // Runs the open bus at most at speed_khz from the next exchange on
    // (also after the daemon has dropped its privileges).
    virtual void spi_set_speed(uint32_t speed_khz) = 0;
    // One exchange, chip select active for its whole length: the bytes of buf
    // go out and the bytes received take their places.  A transfer that fails
    // reads all ones, as a bus with nothing on it does; the back end reports it.
    virtual void spi_transfer(uint8_t *buf, size_t len) = 0;

    // Makes the output's pin an output at low level (after spi_open).
    virtual PinResult gpio_open(Output output, const PinConfig &pin, Message &reason) = 0;
    // Drives an opened output's pin: 0 low, anything else high.  An output
    // that was not opened is left alone.
    virtual void gpio_set(Output output, uint8_t level) = 0;

    // Sleeps for usec, its whole length whatever signal or stop comes
    // meanwhile: the driver's polls and guard times rely on it.
    virtual void sleep_us(uint32_t usec) = 0;
    // A wait of the daemon's own (the pass that found no tag, each look at a
    // running command), which a stop ends at once.  Where the board's time
    // is not the machine's (the simulated reader's), it is the board's sleep.
    virtual void idle_sleep_us(uint32_t usec) { sleep_us(usec); }
    // Nanoseconds on a clock that only goes forward, from an arbitrary start
    // (CLOCK_MONOTONIC; the simulated board's virtual time): for measuring
    // how long something lasted, never for the time of day.
    virtual uint64_t monotonic_ns() = 0;
    // syslog; priority carries the facility too (LOG_DAEMON | LOG_ERR).  The
    // message is already formatted and is never used as a format.
    virtual void syslog(int priority, const char *message) = 0;

    // Real time on every board, the simulated one too: other processes, such
    // as an editor writing the configuration, work in it.  The machine's
    // CLOCK_MONOTONIC and CLOCK_REALTIME in nanoseconds (the latter signed:
    // a Pi without a clock may boot in 1970), and a sleep on the former
    // that a stop cuts short.
    virtual uint64_t real_monotonic_ns();
    virtual int64_t wall_clock_ns();
    virtual void real_sleep_us(uint32_t usec);
};

// The board that the daemon and the driver use.  Set once, before start-up.
Board &board();
void set_board(Board &b);

// The machine's CLOCK_MONOTONIC in nanoseconds, for the real back ends.
uint64_t machine_monotonic_ns();

// A daemon that is being stopped idles no more: from then on every idle
// sleep of a board ends at once, also one that the stop signal cut short,
// while the driver's sleeps keep their length.  interrupt_sleeps is
// async-signal-safe, for the signal's handler.
void interrupt_sleeps();
bool sleeps_interrupted();
// Makes interrupt_sleeps wake a sleep that has already begun, even where the
// signal came just before it began or reached another thread; once, before
// the handler is set.  False, with errno set, when that cannot be had.
bool arm_sleep_interrupts();
// Sleeps for ns of the monotonic clock, signals that only interrupt it
// aside, unless sleeps are or become interrupted.
void sleep_unless_interrupted(uint64_t ns);
// Sleeps for ns of the monotonic clock, whatever signal comes meanwhile.
void sleep_whole(uint64_t ns);
