// The simulated world behind the board: the MFRC522 and the tags in its
// field, the Raspberry Pi it is wired to (its SoC and header pins), virtual
// time with the scenario's events, and what is traced and recorded of it.
// The models of the BCM2835 controller and of the Linux device nodes meet
// the chip here.
#pragma once

#include "chip.h"
#include "field.h"
#include "sim_board.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace sim {

// A Raspberry Pi's SoC as the simulated board offers it.
struct SocModel {
    const char *name;                // as in "board soc=NAME"
    const char *compatible;          // the device tree's compatible list
    size_t compatible_length;        // with its NUL separators
    uint32_t core_clock_khz;         // divides SPI0's clock; 0: no BCM2835 SPI0
    const char *gpio_chip_label;     // the header's pin controller
    unsigned gpio_lines;
    uint64_t spi0_address;           // SPI0's registers, which name its platform device
    uint64_t peripheral_base;        // the peripheral block the bcm2835 library maps; 0: none
    uint64_t peripheral_size;
    unsigned arm_address_cells;      // of the ARM's address in the soc node's ranges
};

// The SoC of the given name; nullptr for an unknown one.
const SocModel *find_soc(const std::string &name);

// Until every child of this process (the daemon's running commands: a tag
// line's and the hooks) has ended; each stays to be reaped.  At once when
// there is none.
void wait_for_command();

inline constexpr unsigned HEADER_PINS = 58;   // the most GPIOs any of the SoCs has

class Simulation {
public:
    explicit Simulation(const Scenario &scenario);

    Field field;
    Chip chip{field};
    const SocModel &soc;
    const bool init_fails;
    // The SPI0 chip select the MFRC522 is wired to: 0 (CE0) or 1 (CE1).
    const uint8_t reader_chip_select;
    // The board's cases from the scenario (see Scenario).
    const bool gpiomem;
    const bool mem_refused;
    const bool kernel_spi;
    const Scenario::Spi0Node spi0_node;
    const Scenario::SpidevFault spidev;
    const bool mem_strict;
    const uint32_t core_clock_khz;       // the board's own (firmware-clock), else the SoC's
    const std::string compatible;        // NUL-separated

    // Tags: defined once, then moved in and out of the field.  A second tag
    // of the same name, a UID of another length than 4, 7 or 10 bytes, or an
    // unknown name throws std::invalid_argument.
    void add_tag(const TagSpec &tag);
    void enter(const std::string &name);
    void leave(const std::string &name);

    // The kernel's SPI0 controller is there: from power-on (kernel-spi) or
    // from its time on (kernel-spi-after).
    bool kernel_spi_now() const { return kernel_spi || now() >= kernel_spi_at_; }
    // SPI0's spidev nodes are there: unless spidev=missing, wherever the
    // board says nothing of the kernel's driver (the nodes of SPI_DEVICE=),
    // and otherwise once the controller is.
    bool spidev_nodes_now() const;

    // Virtual time since power-on; from any thread (the daemon's MQTT
    // thread reads the clock too).
    uint64_t now() const { return now_.load(std::memory_order_relaxed); }
    // Moves the virtual clock to t, applying the scenario's events on the way
    // at their own times.
    void advance(uint64_t t);
    // A sleep: virtual time, and real time at the set speed.
    void sleep_us(uint32_t usec);
    void set_speed(double x) { speed_ = x > 0 ? x : 0; }

    // One chip-select frame on the reader's bus lasting duration_ns at an SPI
    // clock of clock_hz.  When the reader is wired (the controller is set up
    // as the MFRC522 needs) the chip answers; otherwise MISO floats.  Above
    // the clock where the bus garbles some bits of the answer are flipped.
    void frame(const uint8_t *mosi, uint8_t *miso, size_t len, uint64_t duration_ns, uint64_t clock_hz, bool wired);

    // Header pins, whichever back end drives them.
    uint8_t pin_level[HEADER_PINS] = {};
    uint8_t pin_function[HEADER_PINS] = {};
    void set_pin(unsigned pin, uint8_t level);

    void trace(const std::string &what);
    void set_trace_file(std::FILE *file) { trace_ = file; }
    void syslog(int priority, const char *message);
    void set_syslog_file(std::FILE *file) { syslog_file_ = file; }
    std::function<void()> on_end;

    bool recording = false;
    std::vector<SpiFrame> frames;
    uint64_t frame_count = 0;

private:
    // Moved by the daemon's thread only.
    std::atomic<uint64_t> now_ = 0;
    uint64_t kernel_spi_at_;       // UINT64_MAX: never
    std::vector<Event> events_;
    size_t next_event_ = 0;
    bool no_chip_;
    uint8_t floating_miso_;
    uint32_t garble_above_khz_;
    std::minstd_rand garble_;      // which bits garble: the same in every run
    unsigned answered_bytes_ = 0;
    double speed_ = 0;
    std::FILE *trace_ = nullptr;
    std::FILE *syslog_file_ = nullptr;
};

} // namespace sim
