#include "sim_board.h"

#include "chip.h"
#include "field.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr uint8_t BCM2835_GPIO_PINS = 54;
constexpr uint8_t SPI0_FIRST_PIN = 7, SPI0_LAST_PIN = 11;   // CE1, CE0, MISO, MOSI, SCLK
constexpr uint8_t SPI0_CE0 = 8;
constexpr uint64_t CORE_CLOCK_HZ = 250000000;
constexpr uint32_t DIVIDER_ZERO = 65536;
constexpr uint8_t GARBAGE = 0xFF;        // what MISO reads with nothing driving it
constexpr uint8_t SPI_READ = 0x80;       // address byte: bit 7 read, bits 6..1 address

uint8_t reverse_bits(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
    return r;
}

const char *priority_name(int priority)
{
    static const char *const names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    return names[priority & LOG_PRIMASK];
}

const char *facility_name(int priority)
{
    static const char *const names[] = {"kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news",
                                        "uucp", "cron", "authpriv", "ftp", "facility12", "facility13",
                                        "facility14", "facility15", "local0", "local1", "local2", "local3",
                                        "local4", "local5", "local6", "local7"};
    unsigned f = static_cast<unsigned>(priority & LOG_FACMASK) >> 3;
    return f < sizeof names / sizeof names[0] ? names[f] : "unknown";
}

} // namespace

struct SimBoard::State {
    Field field;
    Chip chip{field};
    uint64_t now = 0;
    std::vector<Event> events;
    size_t next_event = 0;
    bool init_fails = false;
    bool no_chip = false;

    bool initialised = false;
    bool spi_begun = false;
    uint8_t bit_order = SPI_BIT_ORDER_MSBFIRST;
    uint8_t data_mode = SPI_MODE0;
    uint8_t chip_select = SPI_CS0;
    uint8_t ce0_active = 0;              // CE0 active low
    uint16_t divider = 0;
    uint8_t gpio_level[BCM2835_GPIO_PINS] = {};
    uint8_t gpio_function[BCM2835_GPIO_PINS] = {};

    double speed = 0;
    std::FILE *syslog_file = nullptr;
    std::FILE *trace = nullptr;
    bool recording = false;
    std::vector<SpiFrame> frames;
    uint64_t frame_count = 0;
};

SimBoard::SimBoard() : state_(std::make_unique<State>()) {}

SimBoard::SimBoard(const Scenario &scenario) : SimBoard()
{
    for (const TagSpec &t : scenario.tags)
        add_tag(t);
    state_->events = scenario.events;
    state_->init_fails = scenario.init_fails;
    state_->no_chip = scenario.no_chip;
}

SimBoard::~SimBoard() = default;

// ---- time and events ----

static void trace_line(std::FILE *trace, uint64_t now, const std::string &what)
{
    if (!trace)
        return;
    std::fprintf(trace, "%" PRIu64 ".%06" PRIu64 " %s\n", now / 1000000000u, now / 1000u % 1000000u, what.c_str());
    std::fflush(trace);
}

// Until a child of this process has ended (it stays to be reaped), or at
// once when there is none.
static void wait_for_command()
{
    siginfo_t info;
    while (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) == -1 && errno == EINTR)
        ;
}

static void wait_for_file(const std::string &path)
{
    const struct timespec poll = {0, 1000000};
    while (access(path.c_str(), F_OK) != 0)
        nanosleep(&poll, nullptr);
}

static uint64_t event_ns(const Event &e)
{
    return static_cast<uint64_t>(std::llround(e.time_s * 1e9));
}


void SimBoard::enter(const std::string &name)
{
    if (!state_->field.enter(name, state_->now))
        throw std::invalid_argument("unknown tag " + name);
    trace_line(state_->trace, state_->now, "enter " + name);
}

void SimBoard::leave(const std::string &name)
{
    if (!state_->field.leave(name))
        throw std::invalid_argument("unknown tag " + name);
    trace_line(state_->trace, state_->now, "leave " + name);
}

void SimBoard::add_tag(const TagSpec &tag)
{
    size_t n = tag.uid.size();
    if (n != 4 && n != 7 && n != 10)
        throw std::invalid_argument("tag " + tag.name + ": a UID has 4, 7 or 10 bytes");
    if (!state_->field.add(tag))
        throw std::invalid_argument("tag " + tag.name + " defined twice");
}

void SimBoard::advance(uint64_t t)
{
    State &s = *state_;
    while (s.next_event < s.events.size() && event_ns(s.events[s.next_event]) <= t) {
        const Event &e = s.events[s.next_event++];
        uint64_t at = std::max(s.now, event_ns(e));
        s.chip.advance(at);
        s.now = at;
        if (e.kind == Event::Kind::enter) {
            enter(e.tag);
        } else if (e.kind == Event::Kind::leave) {
            leave(e.tag);
        } else if (e.kind == Event::Kind::wait_command) {
            wait_for_command();
            trace_line(s.trace, s.now, "wait command");
        } else if (e.kind == Event::Kind::wait_file) {
            wait_for_file(e.path);
            trace_line(s.trace, s.now, "wait file " + e.path);
        } else {
            trace_line(s.trace, s.now, "end frames=" + std::to_string(s.frame_count));
            if (on_end)
                on_end();
        }
    }
    s.chip.advance(t);
    s.now = std::max(s.now, t);
}

uint64_t SimBoard::now_ns() const
{
    return state_->now;
}

void SimBoard::set_speed(double x)
{
    state_->speed = x > 0 ? x : 0;
}

void SimBoard::sleep_us(uint32_t usec)
{
    advance(state_->now + static_cast<uint64_t>(usec) * 1000u);
    if (state_->speed <= 0)
        return;
    double real_ns = usec * 1000.0 / state_->speed;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(real_ns / 1e9);
    ts.tv_nsec = static_cast<long>(std::fmod(real_ns, 1e9));
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR)
        ;
}

// ---- platform ----

int SimBoard::init()
{
    if (state_->init_fails) {
        std::fprintf(stderr, "bcm2835_init: Unable to open /dev/mem: Permission denied\n");
        return 0;
    }
    state_->initialised = true;
    return 1;
}

void SimBoard::gpio_fsel(uint8_t pin, uint8_t mode)
{
    if (state_->initialised && pin < BCM2835_GPIO_PINS)
        state_->gpio_function[pin] = mode;
}

void SimBoard::gpio_write(uint8_t pin, uint8_t level)
{
    trace_line(state_->trace, state_->now, "gpio " + std::to_string(pin) + " " + std::to_string(level));
    if (state_->initialised && pin < BCM2835_GPIO_PINS)
        state_->gpio_level[pin] = level ? 1 : 0;
}

// Takes the SPI0 pins and clears the controller: mode 0, chip select 0,
// active low.
void SimBoard::spi_begin()
{
    State &s = *state_;
    if (!s.initialised)
        return;
    for (uint8_t pin = SPI0_FIRST_PIN; pin <= SPI0_LAST_PIN; pin++)
        s.gpio_function[pin] = GPIO_FSEL_ALT0;
    s.spi_begun = true;
    s.data_mode = SPI_MODE0;
    s.chip_select = SPI_CS0;
    s.ce0_active = 0;
}

void SimBoard::spi_setBitOrder(uint8_t order)
{
    state_->bit_order = order;
}

void SimBoard::spi_setDataMode(uint8_t mode)
{
    if (state_->initialised)
        state_->data_mode = mode;
}

void SimBoard::spi_setClockDivider(uint16_t divider)
{
    trace_line(state_->trace, state_->now, "spi-divider " + std::to_string(divider));
    if (state_->initialised)
        state_->divider = divider;
}

void SimBoard::spi_chipSelect(uint8_t cs)
{
    if (state_->initialised)
        state_->chip_select = cs;
}

void SimBoard::spi_setChipSelectPolarity(uint8_t cs, uint8_t active)
{
    if (state_->initialised && cs == SPI_CS0)
        state_->ce0_active = active;
}

// The chip's side of one chip-select frame.  Reads may be chained: each byte
// sent after a read address names the register for the next byte received.
// A write puts every following byte into the one register.
static void chip_frame(Chip &chip, uint64_t now, const uint8_t *mosi, uint8_t *miso, uint32_t len)
{
    if (len == 0)
        return;
    miso[0] = 0x00;
    bool read = mosi[0] & SPI_READ;
    uint8_t address = (mosi[0] >> 1) & 0x3F;
    for (uint32_t i = 1; i < len; i++) {
        if (read) {
            miso[i] = chip.read(address, now);
            address = (mosi[i] >> 1) & 0x3F;
        } else {
            chip.write(address, mosi[i], now);
            miso[i] = 0x00;
        }
    }
}

void SimBoard::spi_transfern(char *buf, uint32_t len)
{
    State &s = *state_;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(buf);
    uint64_t start = s.now;
    uint32_t divisor = s.divider & ~1u;
    if (divisor == 0)
        divisor = DIVIDER_ZERO;
    advance(start + static_cast<uint64_t>(len) * 8 * divisor * 1000000000u / CORE_CLOCK_HZ);
    s.frame_count++;

    std::vector<uint8_t> mosi(bytes, bytes + len), miso(len, GARBAGE);
    bool pins = true;
    for (uint8_t pin = SPI0_CE0; pin <= SPI0_LAST_PIN; pin++)
        pins = pins && s.gpio_function[pin] == GPIO_FSEL_ALT0;
    bool wired = s.initialised && s.spi_begun && pins && s.data_mode == SPI_MODE0 && s.chip_select == SPI_CS0 &&
                 s.ce0_active == 0 && !s.no_chip;
    if (wired) {
        // least significant bit first: the chip sees and answers every byte mirrored
        bool mirrored = s.bit_order != SPI_BIT_ORDER_MSBFIRST;
        std::vector<uint8_t> in(mosi);
        if (mirrored)
            for (uint8_t &b : in)
                b = reverse_bits(b);
        chip_frame(s.chip, s.now, in.data(), miso.data(), len);
        if (mirrored)
            for (uint8_t &b : miso)
                b = reverse_bits(b);
    }
    std::memcpy(bytes, miso.data(), len);
    if (s.recording)
        s.frames.push_back({start, std::move(mosi), std::move(miso)});
}

void SimBoard::syslog(int priority, const char *message)
{
    std::FILE *f = state_->syslog_file;
    if (!f) {
        ::syslog(priority, "%s", message);
        return;
    }
    size_t len = std::strlen(message);
    bool ends = len > 0 && message[len - 1] == '\n';
    std::fprintf(f, "%s.%s %s%s", facility_name(priority), priority_name(priority), message, ends ? "" : "\n");
    std::fflush(f);
}

// ---- observation ----

void SimBoard::set_syslog_file(std::FILE *file)
{
    state_->syslog_file = file;
}

void SimBoard::set_trace_file(std::FILE *file)
{
    state_->trace = file;
}

void SimBoard::record_frames(bool on)
{
    state_->recording = on;
}

const std::vector<SpiFrame> &SimBoard::frames() const
{
    return state_->frames;
}

void SimBoard::clear_frames()
{
    state_->frames.clear();
}

uint64_t SimBoard::frame_count() const
{
    return state_->frame_count;
}

uint8_t SimBoard::gpio_level(uint8_t pin) const
{
    return pin < BCM2835_GPIO_PINS ? state_->gpio_level[pin] : 0;
}

uint8_t SimBoard::gpio_function(uint8_t pin) const
{
    return pin < BCM2835_GPIO_PINS ? state_->gpio_function[pin] : 0;
}

uint16_t SimBoard::clock_divider() const
{
    return state_->divider;
}

const std::vector<uint8_t> *SimBoard::tag_memory(const std::string &name) const
{
    const Tag *t = state_->field.find(name);
    return t ? &t->memory() : nullptr;
}

} // namespace sim
