// What reading a tag's NDEF message costs, in the simulator's virtual time:
// from the indicator going high to the command's start (its first 10 ms
// check), and the READs and SPI frames in between, for tags without NDEF
// and with a short and a long message.  The daemon runs in a child process
// of its own for each case; virtual time makes one handling a case enough.

#include "bench.h"

#include "air.h"
#include "command.h"
#include "forwarding_board.h"
#include "main.h"
#include "mfrc522.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bench {

namespace {

// The most that reading a short message (a Home Assistant sticker) may add.
constexpr double SHORT_MESSAGE_GOAL_MS = 10;

// Notes the virtual time and the frames from the indicator going high to
// the command's first check, and the READs sent to the tag meanwhile.
class NdefWatch final : public ForwardingBoard {
public:
    explicit NdefWatch(sim::SimBoard &sim) : ForwardingBoard(sim), sim_(sim) {}

    bool done() const { return done_; }
    double ms_to_command = 0;
    uint64_t frames = 0;
    unsigned reads = 0;

    void gpio_set(Output output, uint8_t level) override
    {
        sim_.gpio_set(output, level);
        if (output == Output::indicator && level != 0 && !done_) {
            high_ns_ = sim_.now_ns();
            high_frames_ = sim_.frame_count();
            watching_ = true;
        }
    }

    // The looks at a running command are idle sleeps.
    void idle_sleep_us(uint32_t usec) override
    {
        if (usec == COMMAND_POLL_US && watching_) {
            ms_to_command = ms(sim_.now_ns() - high_ns_);
            frames = sim_.frame_count() - high_frames_;
            watching_ = false;
            done_ = true;
        }
        sim_.idle_sleep_us(usec);
    }

    // A READ is a Transceive whose FIFO begins with its code.
    void spi_transfer(uint8_t *buf, size_t len) override
    {
        const uint8_t address = (buf[0] & SpiAddressMask) >> 1;
        const bool write = len == 2 && (buf[0] & SpiRead) == 0;
        if (watching_ && write) {
            if (address == FIFOLevelReg && (buf[1] & FlushBuffer) != 0)
                fifo_bytes_ = 0;
            else if (address == FIFODataReg && fifo_bytes_++ == 0)
                first_byte_ = buf[1];
            else if (address == CommandReg && buf[1] == PCD_TRANSCEIVE && fifo_bytes_ > 0 && first_byte_ == PICC_READ)
                ++reads;
        }
        sim_.spi_transfer(buf, len);
    }

private:
    sim::SimBoard &sim_;
    bool watching_ = false;
    bool done_ = false;
    uint64_t high_ns_ = 0;
    uint64_t high_frames_ = 0;
    unsigned fifo_bytes_ = 0;
    uint8_t first_byte_ = 0;
};

struct NdefCase {
    std::string name;
    sim::Memory memory;
    std::string uri;
    std::string text;
    bool short_message;   // measured against the goal
};

const NdefCase CASES[] = {
    {"MIFARE Classic 1K (never read)", sim::Memory::classic, "", "", false},
    {"MIFARE Ultralight without NDEF (CC READ only)", sim::Memory::ultralight, "", "", false},
    {"NTAG213 as shipped (empty message)", sim::Memory::ntag213, "", "", false},
    {"NTAG213, Home Assistant sticker (63-byte message)", sim::Memory::ntag213,
     "https://www.home-assistant.io/tag/8f3e2c1a-5d7b-4c3e-9a1f-2b6d8e0c4a17", "", true},
    {"NTAG215, URI and 200-byte text (228-byte message)", sim::Memory::ntag215, "https://example.org/door",
     std::string(200, 't'), false},
};

struct Figures {
    double ms_to_command;
    uint64_t frames;
    unsigned reads;
};

Figures measure(const NdefCase &c, const TempDir &dir)
{
    const std::vector<uint8_t> uid = make_uid(7, 0);
    const std::string config = dir.file("RC522.conf");
    write_config(config, "", tag_key(uid) + " true\n");
    sim::SimBoard sim;
    quiet(sim);
    sim::TagSpec tag = sim::make_tag("t", uid, c.memory);
    tag.powerup_us = 0;
    if (!c.uri.empty() || !c.text.empty()) {
        const std::string reason = sim::write_ndef(tag, c.uri, c.text);
        if (!reason.empty())
            fail(reason);
    }
    sim.add_tag(tag);
    NdefWatch watch(sim);
    start_daemon_with(watch, config);
    sim.enter("t");
    for (int pass = 0; !watch.done(); ++pass) {
        if (pass > 100)
            fail("the tag was never handled: " + c.name);
        poll_pass();
    }
    return {watch.ms_to_command, watch.frames, watch.reads};
}

Figures measure_in_child(const NdefCase &c)
{
    TempDir dir;
    int fds[2];
    if (pipe(fds) == -1)
        fail(std::string("pipe: ") + std::strerror(errno));
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == -1)
        fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        close(fds[0]);
        const Figures f = measure(c, dir);
        const bool written = write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    Figures f{};
    const ssize_t got = read(fds[0], &f, sizeof f);
    close(fds[0]);
    int status;
    if (waitpid(pid, &status, 0) == -1)
        fail(std::string("waitpid: ") + std::strerror(errno));
    if (got != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the NDEF measurement failed: " + c.name);
    return f;
}

// The time a READ takes on air: the command, the frame delay, the 16
// bytes and their CRC_A.  The floor under what the READs of a message cost.
double read_air_ms()
{
    const sim::Bits command = sim::to_bits(std::vector<uint8_t>(4, 0));
    const sim::Bits answer = sim::to_bits(std::vector<uint8_t>(18, 0));
    return ms(sim::frame_ns(command) + sim::frame_delay_ns(command) + sim::frame_ns(answer));
}

} // namespace

int run_ndef()
{
    // The Classic is never read: what every tag cost before NDEF was read.
    const Figures before = measure_in_child(CASES[0]);
    const Figures no_ndef = measure_in_child(CASES[1]);
    for (const NdefCase &c : CASES) {
        const Figures f = &c == &CASES[0] ? before : &c == &CASES[1] ? no_ndef : measure_in_child(c);
        const double more = f.ms_to_command - before.ms_to_command;
        std::string goal = "+" + format_number(more, 2) + " ms beside the Classic";
        if (c.short_message) {
            goal += "; goal ≤ " + format_number(SHORT_MESSAGE_GOAL_MS, 0) + " ms more: " +
                    (more <= SHORT_MESSAGE_GOAL_MS ? "met" : "MISSED") + " (its " + std::to_string(f.reads) +
                    " READs are " + format_number(f.reads * read_air_ms(), 2) + " ms on air alone at 106 kbit/s); +" +
                    format_number(f.ms_to_command - no_ndef.ms_to_command, 2) +
                    " ms beside the Ultralight without NDEF";
        }
        print_row("1 latency", "indicator high → command starts, with the NDEF reading (virtual time)", c.name,
                  format_number(f.ms_to_command, 2) + " ms, " + std::to_string(f.reads) + " READs, " +
                      std::to_string(f.frames) + " SPI frames",
                  goal);
    }
    return 0;
}

} // namespace bench
