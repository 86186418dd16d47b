// The simulated reader: an MFRC522 and ISO/IEC 14443-3 type A tags in its
// field, wired to a simulated Raspberry Pi, behind the same seam as the real
// board.  The real back ends run on it: the bcm2835 back end on a model of
// the BCM2835's SPI0 controller (bcm2835_model.h), the spidev back end on
// models of the Linux device nodes (linux_model.h), chosen as on a real board
// (ChosenBoard).  Time is virtual: it advances with every sleep and every SPI
// frame.
//
// What a driver sees of the chip:
// - Frames on air are timed at 106 kbit/s; with TAuto the timer starts at
//   the end of each transmission and stops once an answer has begun.
// - Answers of several tags are superposed bit by bit: CollErr, and CollPos
//   the position of the first collided bit counted from 1 in the received
//   bits as placed by RxAlign (so a first answer bit at RxAlign r counts as
//   r + 1).  With ValuesAfterColl the collided bits read 1, without it every
//   bit from the collision on reads 0.
// - While MFCrypto1On is set, frames reach only the tag that authenticated;
//   the cipher itself is not modelled (frames travel in the clear).
// - A tag hears nothing for its power-up time after it enters the field or
//   the field comes on: a request sent straight after switching the field
//   on goes unanswered.
// - A reserved command code goes to Idle with IdleIRq; RxCRCEn checks the
//   CRC_A of what is received (CRCErr), TxCRCEn appends it.
// tagwatch-sim(1) lists what is modelled and what is not.
#pragma once

#include "board.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace sim {

enum class Memory { ultralight, classic };

// One tag as a scenario describes it.
struct TagSpec {
    std::string name;
    std::vector<uint8_t> uid;          // 4, 7 or 10 bytes, UID0 first
    uint16_t atqa = 0x4400;            // first byte sent in the high half
    uint8_t sak = 0x00;                // SAK of the last cascade level
    Memory memory = Memory::ultralight;
    std::vector<uint8_t> memory_bytes; // from page 0 / block 0
    std::array<uint8_t, 6> key{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Faults; -1 means none.
    int crc_error_page = -1;   // READ of this page/block answers with a wrong CRC_A
    int nak_page = -1;         // READ of this page/block answered by a 4-bit NAK
    int bad_bcc_level = -1;    // wrong BCC at this cascade level (1..3)
    int mute_select_level = -1;// no answer to SELECT at this level (1..3)
    // Time from the field reaching the tag (it enters, or the field comes
    // on) until it answers anything: ISO/IEC 14443-3 allows up to 5 ms.
    uint32_t powerup_us = 5000;
    // A new random 4-byte UID, its first byte 08 (ISO/IEC 14443-3), at every
    // power-up and every wake from HALT, as a phone emulating a card takes;
    // uid is then the one it has before the first.
    bool random_uid = false;
};

// A tag with the defaults of its memory type: ATQA, SAK and memory contents.
TagSpec make_tag(std::string name, std::vector<uint8_t> uid, Memory memory = Memory::ultralight);

struct Event {
    // reset: the reader loses power for a moment (a brown-out); garble:
    // from now on the bus garbles above khz (a wire come loose);
    // wait_command: the virtual clock stands still until every command that
    // this process (the daemon) runs has ended; wait_file: until the file
    // at path exists and is not empty.  Either wait ties a run to what a real process does,
    // whatever real time that takes.
    enum class Kind { enter, leave, reset, garble, wait_command, wait_file, end };
    double time_s = 0;
    Kind kind = Kind::end;
    std::string tag;
    std::string path{};   // wait_file
    uint32_t khz = 0;     // garble
};

// Above this SPI clock nothing garbles: no SPI clock gets there.
inline constexpr uint32_t NEVER_GARBLES = UINT32_MAX;

struct Scenario {
    std::vector<TagSpec> tags;
    std::vector<Event> events;   // non-decreasing time
    std::string soc = "bcm2835"; // board soc=NAME
    bool init_fails = false;     // board init-fails
    bool no_chip = false;        // board no-chip
    uint8_t floating_miso = 0xFF;// what MISO reads with nothing driving it (board no-chip miso=0: 0x00)
    uint8_t version = 0x92;      // what the chip's VersionReg reads (board version=HH)
    // The cases of a real Pi: a process that is not root (board gpiomem:
    // the library maps the GPIO alone), a kernel that refuses /dev/mem even
    // to root (board mem=refused), the kernel's SPI driver owning SPI0
    // (board kernel-spi), a bus that garbles above a clock (board
    // garble-above=KHZ), the firmware's core clock (board firmware-clock=MHZ;
    // 0: the SoC's), and the device tree's compatible list (board
    // compatible=A,B,...: NUL-separated here; empty: the SoC's).
    bool gpiomem = false;
    bool mem_refused = false;
    bool kernel_spi = false;
    // The first start on a real Pi: the device tree's SPI0 node (board
    // spi0-node=okay|disabled; by default none, as on kernels whose device
    // tree has no such node), the kernel's SPI0 controller and its spidev
    // nodes coming only some seconds after power-on (board
    // kernel-spi-after=SECONDS), spidev nodes that cannot be had (board
    // spidev=missing|denied|busy), and a kernel that refuses the peripheral
    // block but lets single pages that no driver has claimed be mapped
    // (board mem=strict).
    enum class Spi0Node { none, okay, disabled };
    enum class SpidevFault { none, missing, denied, busy };
    Spi0Node spi0_node = Spi0Node::none;
    double kernel_spi_after_s = -1;   // negative: no later controller
    SpidevFault spidev = SpidevFault::none;
    bool mem_strict = false;
    uint32_t garble_above_khz = NEVER_GARBLES;
    uint32_t firmware_clock_mhz = 0;
    std::string compatible;
    uint8_t reader_chip_select = 0;   // the chip on SPI0 CE0, or on CE1 (board reader=ce1)
};

// Reads a scenario; a bad line gives false and "FILE:LINE: reason" in error.
bool parse_scenario(std::istream &in, const std::string &file, Scenario &out, std::string &error);
bool load_scenario(const std::string &path, Scenario &out, std::string &error);

// One SPI exchange as seen on the wires.
struct SpiFrame {
    uint64_t time_ns;
    std::vector<uint8_t> mosi;
    std::vector<uint8_t> miso;
};

class Bcm2835Model;
class LinuxModel;

class SimBoard final : public Board {
public:
    SimBoard();
    explicit SimBoard(const Scenario &scenario);
    ~SimBoard() override;

    // Board: the chosen back end's
    bool spi_open(const SpiConfig &config, SpiFailure &failure) override;
    SpiBus spi_bus() const override;
    void spi_set_speed(uint32_t speed_khz) override;
    void spi_transfer(uint8_t *buf, size_t len) override;
    PinResult gpio_open(Output output, const PinConfig &pin, Message &reason) override;
    void gpio_set(Output output, uint8_t level) override;
    void sleep_us(uint32_t usec) override;
    uint64_t monotonic_ns() override;   // virtual time
    void syslog(int priority, const char *message) override;

    // Tags: defined once, then moved in and out of the field.  A second tag
    // of the same name, a UID of another length than 4, 7 or 10 bytes, or an
    // unknown name throws std::invalid_argument.
    void add_tag(const TagSpec &tag);
    void enter(const std::string &name);
    void leave(const std::string &name);

    // Virtual time since power-on.
    uint64_t now_ns() const;
    // Virtual time runs X times as fast as real time; 0 (the default) never sleeps for real.
    void set_speed(double x);

    // Where syslog goes: nullptr (default) is the real syslog; otherwise lines
    // "daemon.PRIORITY MESSAGE" with exactly one line end.
    void set_syslog_file(std::FILE *file);
    // Trace of enter, leave, board reset, garble, gpio, spi-divider and end events;
    // nullptr for none.
    void set_trace_file(std::FILE *file);
    // Called when the scenario's end time is reached, from inside a board call.
    std::function<void()> on_end;

    // Observation for tests and benchmarks.
    void record_frames(bool on);
    const std::vector<SpiFrame> &frames() const;
    void clear_frames();
    uint64_t frame_count() const;
    uint8_t gpio_level(uint8_t pin) const;
    uint8_t gpio_function(uint8_t pin) const;
    // The SPI0 clock divider that the bcm2835 back end wrote.
    uint16_t clock_divider() const;
    // True once spi_open has chosen the bcm2835 back end, false for spidev.
    bool chose_bcm2835() const;
    // A defined tag's memory as it is now (writes included); nullptr for an unknown tag.
    const std::vector<uint8_t> *tag_memory(const std::string &name) const;

    // The models under the back ends, for tests that drive them directly.
    Bcm2835Model &bcm2835();
    LinuxModel &devices();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace sim
