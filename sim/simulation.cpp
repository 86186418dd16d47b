/*
 * Keeps the virtual clock of the simulated Pi and plays the scenario's events against the chip and
 * the tags in its field. Both sleep_us and frame move time through advance, which brings the chip
 * up to each due event, runs it, and then goes on to the requested time. An SPI frame reaches the
 * chip only after its duration has passed, and may then be garbled and recorded. The wait events
 * are the exception: they let real time pass while the virtual clock stands still.
 */
#include "simulation.h"

#include "board.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

constexpr uint8_t SPI_READ = 0x80;       // address byte: bit 7 read, bits 6..1 address
constexpr uint8_t ADDRESS_MASK = 0x3F;

// Passes the list together with its size, because the entries are separated by NULs and strlen
// would stop at the first. sizeof also counts the final NUL, so every entry is terminated.
#define COMPATIBLE(list) list, sizeof list
constexpr SocModel socs[] = {
    {"bcm2835", COMPATIBLE("raspberrypi,model-b\0brcm,bcm2835"), 250000, "pinctrl-bcm2835", 54, 0x20204000,
     0x20000000, 0x01000000, 1},
    {"bcm2836", COMPATIBLE("raspberrypi,2-model-b\0brcm,bcm2836"), 250000, "pinctrl-bcm2835", 54, 0x3F204000,
     0x3F000000, 0x01000000, 1},
    {"bcm2837", COMPATIBLE("raspberrypi,3-model-b\0brcm,bcm2837"), 400000, "pinctrl-bcm2835", 54, 0x3F204000,
     0x3F000000, 0x01000000, 1},
    {"bcm2711", COMPATIBLE("raspberrypi,4-model-b\0brcm,bcm2711"), 500000, "pinctrl-bcm2711", 58, 0xFE204000,
     0xFE000000, 0x01800000, 2},
    // The Raspberry Pi 5: its header is driven by the RP1, and it has no
    // BCM2835 SPI0; the SPI0 of the RP1 is another controller.
    {"bcm2712", COMPATIBLE("raspberrypi,5-model-b\0brcm,bcm2712"), 0, "pinctrl-rp1", 54, 0x1F00050000, 0, 0, 2},
};
#undef COMPATIBLE

// A garbling bus flips one bit in every this many bytes that the chip answers.
constexpr unsigned GARBLE_EVERY = 8;
// How often a scenario's wait looks for what it waits for.
constexpr uint64_t WAIT_LOOK_NS = 1000000;

const char *priority_name(int priority)
{
    // The mask leaves 0 to 7, so the index always fits the eight names.
    static const char *const names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    return names[priority & LOG_PRIMASK];
}

const char *facility_name(int priority)
{
    static const char *const names[] = {"kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news",
                                        "uucp", "cron", "authpriv", "ftp", "facility12", "facility13",
                                        "facility14", "facility15", "local0", "local1", "local2", "local3",
                                        "local4", "local5", "local6", "local7"};
    // The facility sits above the three priority bits: LOG_DAEMON | LOG_INFO is 30, and 30 >> 3 =
    // 3 is "daemon". The mask allows larger numbers than there are names, hence the bounds test.
    unsigned f = static_cast<unsigned>(priority & LOG_FACMASK) >> 3;
    return f < sizeof names / sizeof names[0] ? names[f] : "unknown";
}

// Until done() holds, looked at every millisecond of real time; a daemon
// being stopped waits no more.
template <typename Done> void wait_until(Done done)
{
    while (!done() && !sleeps_interrupted())
        sleep_unless_interrupted(WAIT_LOOK_NS);
}

// Until the file exists and holds something: what one write put there is
// then whole, even though the file was created empty a moment before.
void wait_for_file(const std::string &path)
{
    struct stat st;
    // A failing stat counts as "not yet", so the file need not exist when the wait begins.
    wait_until([&] { return stat(path.c_str(), &st) == 0 && st.st_size != 0; });
}

// Until the child has ended, without reaping it.
bool child_running(idtype_t which, pid_t pid)
{
    // With WNOHANG, waitid succeeds and leaves si_pid 0 while no child has ended. WNOWAIT leaves
    // an ended child for its owner to reap. If waitid fails, for instance because the child was
    // already reaped, it counts as ended and the wait is over.
    siginfo_t info{};
    return waitid(which, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == 0;
}

void wait_for_child(idtype_t which, pid_t pid)
{
    wait_until([&] { return !child_running(which, pid); });
}

// The children of this process, as its threads list them; false where
// /proc cannot tell.
bool list_children(std::vector<pid_t> &children)
{
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    // Linux lists children under the thread that created them, so every thread's list is read. One
    // that cannot be opened, as when its thread has just ended, is passed over.
    while (const dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::FILE *list = std::fopen(("/proc/self/task/" + std::string(task->d_name) + "/children").c_str(), "re");
        if (list == nullptr)
            continue;
        for (int pid; std::fscanf(list, "%d", &pid) == 1;)
            children.push_back(pid);
        std::fclose(list);
    }
    closedir(tasks);
    return true;
}

uint64_t seconds_ns(double s)
{
    // Rounds to the nearest nanosecond, so that a product just below a whole number does not lose
    // one.
    return static_cast<uint64_t>(std::llround(s * 1e9));
}

uint64_t event_ns(const Event &e)
{
    return seconds_ns(e.time_s);
}

const SocModel &soc_named(const std::string &name)
{
    const SocModel *soc = find_soc(name);
    if (soc == nullptr)
        throw std::invalid_argument("unknown SoC " + name);
    return *soc;
}

// The chip's side of one chip-select frame.  Reads may be chained: each byte
// sent after a read address names the register for the next byte received.
// A write puts every following byte into the one register.
void chip_frame(Chip &chip, uint64_t now, const uint8_t *mosi, uint8_t *miso, size_t len)
{
    if (len == 0)
        return;
    // Nothing can be answered while the address byte is still coming in. For the bytes EE 00, bit
    // 7 says read, and 0xEE >> 1 & 0x3F = 0x37 names the register whose value comes back as the
    // second byte.
    miso[0] = 0x00;
    bool read = mosi[0] & SPI_READ;
    uint8_t address = (mosi[0] >> 1) & ADDRESS_MASK;
    for (size_t i = 1; i < len; i++) {
        if (read) {
            miso[i] = chip.read(address, now);
            address = (mosi[i] >> 1) & ADDRESS_MASK;
        } else {
            chip.write(address, mosi[i], now);
            miso[i] = 0x00;
        }
    }
}

} // namespace

void wait_for_command()
{
    // The children are listed once, so one started later is not waited for. Taking them in turn
    // lasts no longer than the slowest of them.
    std::vector<pid_t> children;
    if (!list_children(children)) {
        wait_for_child(P_ALL, 0);
        return;
    }
    for (pid_t child : children)
        wait_for_child(P_PID, child);
}

// The match is exact, and the result points into the constant table, so it stays valid for the
// whole run.
const SocModel *find_soc(const std::string &name)
{
    for (const SocModel &soc : socs)
        if (name == soc.name)
            return &soc;
    return nullptr;
}

// core_clock_khz and compatible fall back on the SoC's values, so soc must be declared before them
// in the class. The length is passed explicitly because the list holds NULs.
Simulation::Simulation(const Scenario &scenario)
    : soc(soc_named(scenario.soc)), init_fails(scenario.init_fails),
      reader_chip_select(scenario.reader_chip_select), gpiomem(scenario.gpiomem),
      mem_refused(scenario.mem_refused), kernel_spi(scenario.kernel_spi), spi0_node(scenario.spi0_node),
      spidev(scenario.spidev), mem_strict(scenario.mem_strict),
      core_clock_khz(scenario.firmware_clock_mhz != 0 ? scenario.firmware_clock_mhz * 1000 : soc.core_clock_khz),
      compatible(scenario.compatible.empty() ? std::string(soc.compatible, soc.compatible_length)
                                             : scenario.compatible),
      events_(scenario.events), no_chip_(scenario.no_chip), floating_miso_(scenario.floating_miso),
      garble_above_khz_(scenario.garble_above_khz)
{
    // UINT64_MAX stands for a controller that never comes later; spidev_nodes_now tests for it.
    kernel_spi_at_ = scenario.kernel_spi_after_s < 0 ? UINT64_MAX : seconds_ns(scenario.kernel_spi_after_s);
    chip.set_version(scenario.version);
    for (const TagSpec &t : scenario.tags)
        add_tag(t);
}

bool Simulation::spidev_nodes_now() const
{
    // The nodes depend on the kernel's controller only if the scenario has an SPI0 node or a later
    // controller. Otherwise they are there from the start, unless spidev=missing takes them away.
    const bool awaited = spi0_node != Scenario::Spi0Node::none || kernel_spi_at_ != UINT64_MAX;
    return spidev != Scenario::SpidevFault::missing && (kernel_spi_now() || !awaited);
}

void Simulation::add_tag(const TagSpec &tag)
{
    size_t n = tag.uid.size();
    // parse_tag has checked this for scenario files; here it also covers tags that a test adds
    // directly.
    if (n != 4 && n != 7 && n != 10)
        throw std::invalid_argument("tag " + tag.name + ": a UID has 4, 7 or 10 bytes");
    if (!field.add(tag))
        throw std::invalid_argument("tag " + tag.name + " defined twice");
}

void Simulation::enter(const std::string &name)
{
    if (!field.enter(name, now()))
        throw std::invalid_argument("unknown tag " + name);
    trace("enter " + name);
}

void Simulation::leave(const std::string &name)
{
    if (!field.leave(name))
        throw std::invalid_argument("unknown tag " + name);
    trace("leave " + name);
}

void Simulation::advance(uint64_t t)
{
    // From 1.0 s to 2.0 s with an event at 1.5 s, the chip first runs to 1.5 s, the event happens,
    // and the chip then runs on to 2.0 s.
    while (next_event_ < events_.size() && event_ns(events_[next_event_]) <= t) {
        // The index moves on before the event runs, so a callback that calls back into the board
        // does not play the same event again.
        const Event &e = events_[next_event_++];
        // An event whose time has already passed runs at the present time; the clock never goes
        // back.
        uint64_t at = std::max(now(), event_ns(e));
        chip.advance(at);
        now_.store(at, std::memory_order_relaxed);
        switch (e.kind) {
        case Event::Kind::enter:
            enter(e.tag);
            break;
        case Event::Kind::leave:
            leave(e.tag);
            break;
        case Event::Kind::reset:
            // A brown-out: the chip comes back from its power-on reset, field off.
            chip.reset();
            trace("board reset");
            break;
        case Event::Kind::garble:
            garble_above_khz_ = e.khz;
            trace("board garble-above=" + std::to_string(e.khz));
            break;
        case Event::Kind::wait_command:
            wait_for_command();
            trace("wait command");
            break;
        case Event::Kind::wait_file:
            wait_for_file(e.path);
            trace("wait file " + e.path);
            break;
        case Event::Kind::end:
            trace("end frames=" + std::to_string(frame_count));
            // The end does not stop the clock: after the callback returns, advance still goes on
            // to t.
            if (on_end)
                on_end();
            break;
        }
    }
    chip.advance(t);
    now_.store(std::max(now(), t), std::memory_order_relaxed);
}

void Simulation::sleep_us(uint32_t usec)
{
    // Widened before multiplying, since 32 bits of nanoseconds hold only about 4.29 s.
    advance(now() + static_cast<uint64_t>(usec) * 1000u);
    if (speed_ <= 0)
        return;
    // At speed 10, a sleep of 5000 us takes 5000 * 1000 / 10 = 500000 ns of real time.
    sleep_unless_interrupted(static_cast<uint64_t>(usec * 1000.0 / speed_));
}

void Simulation::frame(const uint8_t *mosi, uint8_t *miso, size_t len, uint64_t duration_ns, uint64_t clock_hz,
                       bool wired)
{
    uint64_t start = now();
    // Events that fall due during the frame take effect before the chip sees its bytes.
    advance(start + duration_ns);
    frame_count++;
    // This is what the driver reads if no chip answers. It overwrites miso before mosi is read, so
    // the two must not be the same buffer.
    std::memset(miso, floating_miso_, len);
    if (wired && !no_chip_) {
        chip_frame(chip, now(), mosi, miso, len);
        // The count runs on from frame to frame and leaves out the byte answered during the
        // address. With 4 answered bytes per frame, every second garbled frame thus has one
        // flipped bit. The product is 64 bits wide, so NEVER_GARBLES does not overflow.
        if (clock_hz > garble_above_khz_ * 1000ull)
            for (size_t i = 1; i < len; i++)
                if (++answered_bytes_ % GARBLE_EVERY == 0)
                    miso[i] = static_cast<uint8_t>(miso[i] ^ (1u << (garble_() % 8)));
    }
    // Recorded after the garbling, so miso is what the driver received, with the time at which the
    // frame began.
    if (recording)
        frames.push_back({start, std::vector<uint8_t>(mosi, mosi + len), std::vector<uint8_t>(miso, miso + len)});
}

void Simulation::set_pin(unsigned pin, uint8_t level)
{
    // Traced before the range test, so a pin beyond the header shows in the trace though its level
    // is not kept.
    trace("gpio " + std::to_string(pin) + " " + std::to_string(level));
    if (pin < HEADER_PINS)
        pin_level[pin] = level ? 1 : 0;
}

void Simulation::trace(const std::string &what)
{
    if (!trace_)
        return;
    // Seconds and microseconds: 1500000000 ns prints as 1.500000. Flushing lets a reader of the
    // file see each event at once.
    std::fprintf(trace_, "%" PRIu64 ".%06" PRIu64 " %s\n", now() / 1000000000u, now() / 1000u % 1000000u, what.c_str());
    std::fflush(trace_);
}

void Simulation::syslog(int priority, const char *message)
{
    if (!syslog_file_) {
        ::syslog(priority, "%s", message);
        return;
    }
    size_t len = std::strlen(message);
    // Adds a line end only where the message has none; the length test keeps an empty message from
    // being read before its start.
    bool ends = len > 0 && message[len - 1] == '\n';
    std::fprintf(syslog_file_, "%s.%s %s%s", facility_name(priority), priority_name(priority), message,
                 ends ? "" : "\n");
    std::fflush(syslog_file_);
}

} // namespace sim
