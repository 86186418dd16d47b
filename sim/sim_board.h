// The simulated reader: an MFRC522 on SPI0 and ISO/IEC 14443-3 type A tags in
// its field, behind the same seam as the real board.  Time is virtual: it
// advances with every sleep and every SPI frame.
//
// What a driver sees of it:
// - The chip answers only on a bus set up as the daemon sets it up (init,
//   spi_begin, MSB first, mode 0, chip select 0 active low, GPIO 8..11 left
//   to SPI).  Otherwise MISO reads 0xFF and writes are lost; least
//   significant bit first mirrors every byte on both lines.
// - A frame of 8 x n bits lasts 8 x n x divider / 250 MHz (divider 0 is
//   65536, odd dividers act as the even one below).
// - Frames on air are timed at 106 kbit/s; with TAuto the timer starts at
//   the end of each transmission and stops when an answer begins.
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
};

// A tag with the defaults of its memory type: ATQA, SAK and memory contents.
TagSpec make_tag(std::string name, std::vector<uint8_t> uid, Memory memory = Memory::ultralight);

struct Event {
    // wait_command: the virtual clock stands still until the command that
    // this process (the daemon) runs has ended; wait_file: until the file
    // at path exists.  Either ties a run to what a real process does,
    // whatever real time that takes.
    enum class Kind { enter, leave, wait_command, wait_file, end };
    double time_s = 0;
    Kind kind = Kind::end;
    std::string tag;
    std::string path{};   // wait_file
};

struct Scenario {
    std::vector<TagSpec> tags;
    std::vector<Event> events;   // non-decreasing time
    bool init_fails = false;     // board init-fails
    bool no_chip = false;        // board no-chip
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

class Chip;    // the MFRC522 model
class Field;   // the tags and the air between them and the chip

class SimBoard final : public Board {
public:
    SimBoard();
    explicit SimBoard(const Scenario &scenario);
    ~SimBoard() override;

    // Board
    int init() override;
    void gpio_fsel(uint8_t pin, uint8_t mode) override;
    void gpio_write(uint8_t pin, uint8_t level) override;
    void spi_begin() override;
    void spi_setBitOrder(uint8_t order) override;
    void spi_setDataMode(uint8_t mode) override;
    void spi_setClockDivider(uint16_t divider) override;
    void spi_chipSelect(uint8_t cs) override;
    void spi_setChipSelectPolarity(uint8_t cs, uint8_t active) override;
    void spi_transfern(char *buf, uint32_t len) override;
    void sleep_us(uint32_t usec) override;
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
    // Trace of enter, leave, gpio, spi-divider and end events; nullptr for none.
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
    uint16_t clock_divider() const;
    // A defined tag's memory as it is now (writes included); nullptr for an unknown tag.
    const std::vector<uint8_t> *tag_memory(const std::string &name) const;

private:
    struct State;

    // Moves the virtual clock to t, applying the scenario's events on the way
    // at their own times.
    void advance(uint64_t t);

    std::unique_ptr<State> state_;
};

} // namespace sim
