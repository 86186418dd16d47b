/*
 * Serves the file, ioctl and memory-mapping calls of the back ends from the state of one
 * Simulation. open() sorts a path into a kind of node and hands out a descriptor; read, ioctl,
 * mmap and close look that descriptor up in open_ and act on its kind. A GPIO line is requested by
 * an ioctl on the chip's descriptor and then has a descriptor of its own. SPI transfers end in
 * sim_.frame() and line levels in sim_.set_pin(). Failures return -1, or MAP_FAILED from mmap,
 * with errno set.
 */
#include "linux_model.h"

#include "bcm2835_library.h"
#include "vcio.h"

#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace sim {

namespace {

constexpr const char *COMPATIBLE_PATH = "/proc/device-tree/compatible";
constexpr const char *SOC_RANGES_PATH = "/proc/device-tree/soc/ranges";
// The node's name carries SPI0_BUS_ADDRESS in hex, so the two must agree.
constexpr const char *SPI0_NODE_REG_PATH = "/proc/device-tree/soc/spi@7e204000/reg";
constexpr const char *SPI0_NODE_STATUS_PATH = "/proc/device-tree/soc/spi@7e204000/status";
// The bus addresses the VideoCore gives the peripherals and SPI0, and the
// size of SPI0's registers.
constexpr uint32_t PERIPHERALS_BUS_ADDRESS = 0x7E000000;
constexpr uint32_t SPI0_BUS_ADDRESS = 0x7E204000;
constexpr uint32_t SPI0_REG_SIZE = 0x200;
// Pages that the kernel's drivers claim: the pin controller's (GPIO) always,
// SPI0's once its driver has bound; offsets from the peripheral base.
constexpr uint64_t GPIO_OFFSET = 0x200000;
constexpr uint64_t SPI0_OFFSET = 0x204000;
constexpr uint64_t PAGE = 4096;
// SPI0's nodes by chip select: the MFRC522 on one of them, nothing on the other.
constexpr const char *SPI0_DEVICES[] = {"/dev/spidev0.0", "/dev/spidev0.1"};
constexpr const char *CHIP_DEVICE = "/dev/gpiochip0";
constexpr uint32_t SPIDEV_BUFFER = 4096;                  // spidev's bufsiz
constexpr const char *MEM_DEVICE = "/dev/mem";
// The kernel's SPI0 controller, where its driver owns SPI0: a link to its
// platform device.
constexpr const char *SPI0_CONTROLLER_DEVICE = "/sys/class/spi_master/spi0/device";
// Any nonzero id would do here.
constexpr uid_t NOT_ROOT = 1000;

// Device-tree cells, big-endian.
void put_cells(std::string &out, std::initializer_list<uint64_t> cells)
{
    // Each value yields exactly four bytes and loses what lies above bit 31, so a 64-bit address
    // has to be passed as two cells. 0x7E204000 becomes 7E 20 40 00.
    for (uint64_t c : cells)
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>((c >> shift) & 0xFF);
}

// Both ranges are half-open, so neighbours that only touch do not overlap: 0x1000 bytes at 0x1000
// miss the page at 0x2000.
bool overlaps(uint64_t offset, size_t length, uint64_t page)
{
    return offset < page + PAGE && page < offset + length;
}

} // namespace

int LinuxModel::fail(int error)
{
    errno = error;
    return -1;
}

bool LinuxModel::device_tree_property(const std::string &path, std::string &contents) const
{
    // The SPI0 node needs the soc ranges as well: with a peripheral size of 0 both are absent,
    // whatever the scenario says.
    const bool spi0_node = sim_.spi0_node != Scenario::Spi0Node::none && sim_.soc.peripheral_size != 0;
    contents.clear();
    if (path == COMPATIBLE_PATH) {
        contents = sim_.compatible;
    } else if (path == SOC_RANGES_PATH && sim_.soc.peripheral_size != 0) {
        put_cells(contents, {PERIPHERALS_BUS_ADDRESS});
        // The CPU address takes one or two cells, high half first. A base of 0xFE000000 with two
        // cells gives 7E000000 00000000 FE000000 and then the size.
        if (sim_.soc.arm_address_cells == 2)
            put_cells(contents, {sim_.soc.peripheral_base >> 32});
        put_cells(contents, {sim_.soc.peripheral_base & 0xFFFFFFFF, sim_.soc.peripheral_size});
    } else if (path == SPI0_NODE_REG_PATH && spi0_node) {
        put_cells(contents, {SPI0_BUS_ADDRESS, SPI0_REG_SIZE});
    } else if (path == SPI0_NODE_STATUS_PATH && spi0_node) {
        // The explicit lengths keep the terminating NUL that device-tree strings carry; converting
        // the plain literal would drop it.
        contents = sim_.spi0_node == Scenario::Spi0Node::okay ? std::string("okay", 5) : std::string("disabled", 9);
    } else {
        return false;
    }
    return true;
}

int LinuxModel::open(const char *path, int)
{
    Open o;
    o.path = path;
    // A match also fills o.contents, so later reads see the property as it was at open time.
    if (device_tree_property(o.path, o.contents))
        o.node = Node::device_tree;
    else if (o.path == SPI0_DEVICES[0] || o.path == SPI0_DEVICES[1])
        o.node = Node::spidev;
    else if (o.path == CHIP_DEVICE)
        o.node = Node::gpio_chip;
    else if (o.path == VCIO_DEVICE && sim_.soc.core_clock_khz != 0)
        o.node = Node::vcio;
    else if (o.path == MEM_DEVICE)
        o.node = Node::mem;
    else
        return fail(ENOENT);
    // A missing node is reported before a denied or busy one, since those faults need a node to
    // exist.
    if (o.node == Node::spidev) {
        if (!sim_.spidev_nodes_now())
            return fail(ENOENT);
        if (sim_.spidev == Scenario::SpidevFault::denied)
            return fail(EACCES);
        if (sim_.spidev == Scenario::SpidevFault::busy)
            return fail(EBUSY);
    }
    // Device-tree lookups stay out of the log, and a failed open has already returned, so it
    // leaves no entry either.
    if (o.node != Node::device_tree)
        requests_.push_back("open " + o.path);
    // Numbers are not reused, so a closed descriptor keeps giving EBADF instead of reaching a
    // newer node.
    int fd = next_fd_++;
    open_[fd] = o;
    return fd;
}

ssize_t LinuxModel::read(int fd, void *buf, size_t count)
{
    auto it = open_.find(fd);
    if (it == open_.end())
        return fail(EBADF);
    Open &o = it->second;
    if (o.node != Node::device_tree)
        return fail(EINVAL);
    const std::string &contents = o.contents;
    // The inner min keeps the subtraction from wrapping. Reading the five bytes of "okay" four at
    // a time returns 4, then 1, then 0 for end of file.
    size_t n = std::min(count, contents.size() - std::min(o.offset, contents.size()));
    std::memcpy(buf, contents.data() + o.offset, n);
    o.offset += n;
    return static_cast<ssize_t>(n);
}

int LinuxModel::close(int fd)
{
    auto it = open_.find(fd);
    if (it == open_.end())
        return fail(EBADF);
    // Closing a line's descriptor is what releases the line: it can be requested again, and its
    // pin goes back to input. Closing the chip's descriptor leaves requested lines alone.
    if (it->second.node == Node::gpio_line) {
        line_taken_[it->second.line] = false;
        sim_.pin_function[it->second.line] = GPIO_FSEL_INPT;
    }
    open_.erase(it);
    return 0;
}

ssize_t LinuxModel::readlink(const char *path, char *buf, size_t size)
{
    if (!sim_.kernel_spi_now() || std::strcmp(path, SPI0_CONTROLLER_DEVICE) != 0)
        return fail(ENOENT);
    char target[64];
    int length = std::snprintf(target, sizeof target, "../../../%" PRIx64 ".spi", sim_.soc.spi0_address);
    size_t n = std::min(size, static_cast<size_t>(length));
    // As with the system call, no NUL is appended and a target longer than size is cut, so the
    // caller must go by the returned length.
    std::memcpy(buf, target, n);
    return static_cast<ssize_t>(n);
}

void *LinuxModel::mmap(void *, size_t length, int, int, int fd, uint64_t offset)
{
    auto it = open_.find(fd);
    if (it == open_.end() || it->second.node != Node::mem) {
        errno = EBADF;
        return MAP_FAILED;
    }
    char request[64];
    std::snprintf(request, sizeof request, "mmap %s 0x%" PRIx64, MEM_DEVICE, offset);
    // Logged before the checks below, so refused mappings show up in the log too.
    requests_.push_back(request);
    if (sim_.mem_refused || (sim_.mem_strict && claimed(offset, length))) {
        errno = EPERM;
        return MAP_FAILED;
    }
    // Nothing is read or written there: one page stands for the whole.
    mapped_page_.assign(PAGE, 0);
    // munmap accepts only this same length together with the page's address.
    mapped_length_ = length;
    return mapped_page_.data();
}

int LinuxModel::munmap(void *addr, size_t length)
{
    // The empty check is needed because clear() can leave data() unchanged, and a second munmap
    // would otherwise match.
    if (mapped_page_.empty() || addr != mapped_page_.data() || length != mapped_length_)
        return fail(EINVAL);
    mapped_page_.clear();
    return 0;
}

bool LinuxModel::claimed(uint64_t offset, size_t length) const
{
    const uint64_t base = sim_.soc.peripheral_base;
    // With a base of 0x20000000, one page at 0x20204000 misses the GPIO page and is claimed only
    // while the kernel's driver has SPI0; a mapping that spans both is always claimed.
    return overlaps(offset, length, base + GPIO_OFFSET) ||
           (sim_.kernel_spi_now() && overlaps(offset, length, base + SPI0_OFFSET));
}

uid_t LinuxModel::geteuid()
{
    return sim_.gpiomem ? NOT_ROOT : 0;
}

int LinuxModel::ioctl(int fd, unsigned long request, void *arg)
{
    auto it = open_.find(fd);
    if (it == open_.end())
        return fail(EBADF);
    switch (it->second.node) {
    case Node::spidev:
        return spi_ioctl(it->second, request, arg);
    case Node::gpio_chip:
        return chip_ioctl(request, arg);
    case Node::gpio_line:
        return line_ioctl(it->second, request, arg);
    case Node::vcio:
        return vcio_ioctl(request, arg);
    case Node::device_tree:
    case Node::mem:
        break;
    }
    return fail(ENOTTY);
}

int LinuxModel::spi_ioctl(Open &o, unsigned long request, void *arg)
{
    // The settings belong to this descriptor: another open of the same node starts from the
    // defaults.
    if (request == SPI_IOC_WR_MODE) {
        o.mode = *static_cast<uint8_t *>(arg);
        requests_.push_back("spi mode " + std::to_string(o.mode));
        return 0;
    }
    if (request == SPI_IOC_WR_BITS_PER_WORD) {
        o.bits = *static_cast<uint8_t *>(arg);
        requests_.push_back("spi bits " + std::to_string(o.bits));
        return 0;
    }
    if (request == SPI_IOC_WR_LSB_FIRST) {
        o.lsb_first = *static_cast<uint8_t *>(arg);
        requests_.push_back("spi lsb-first " + std::to_string(o.lsb_first));
        return 0;
    }
    if (request == SPI_IOC_WR_MAX_SPEED_HZ) {
        uint32_t hz = *static_cast<uint32_t *>(arg);
        // Refusing zero here keeps the rate that divides the transfer's duration below from being
        // zero.
        if (hz == 0)
            return fail(EINVAL);
        o.max_speed_hz = hz;
        requests_.push_back("spi max-speed " + std::to_string(hz));
        return 0;
    }
    if (request != SPI_IOC_MESSAGE(1))
        return fail(ENOTTY);

    auto &t = *static_cast<struct spi_ioc_transfer *>(arg);
    // Both buffers are required because the transfer below uses both.
    if (t.len == 0 || t.len > SPIDEV_BUFFER || t.tx_buf == 0 || t.rx_buf == 0)
        return fail(EINVAL);
    transfers_++;
    // A nonzero value in the transfer overrides the descriptor's, but the speed stays capped: 20
    // MHz asked with a maximum of 10 MHz runs at 10 MHz.
    uint32_t hz = t.speed_hz != 0 ? std::min(t.speed_hz, o.max_speed_hz) : o.max_speed_hz;
    uint8_t bits = t.bits_per_word != 0 ? t.bits_per_word : o.bits;
    std::string broken;
    if (t.cs_change != 0)
        broken += " cs_change";
    if (t.delay_usecs != 0 || t.word_delay_usecs != 0)
        broken += " delay";
    if (t.tx_nbits > 1 || t.rx_nbits > 1)
        broken += " not single-wire";
    if (!broken.empty())
        requests_.push_back("bad transfer:" + broken);
    // A wrong chip select or setting does not fail the ioctl; the frame still runs, marked as not
    // wired.
    bool wired = o.path == SPI0_DEVICES[sim_.reader_chip_select] && o.mode == 0 && bits == 8 && o.lsb_first == 0 && broken.empty();
    // Copying the sent bytes keeps them intact when tx_buf and rx_buf are the same memory.
    std::vector<uint8_t> mosi(t.len);
    std::memcpy(mosi.data(), reinterpret_cast<const void *>(t.tx_buf), t.len);
    // Widened first, since the product outgrows 32 bits. Two bytes at 10 MHz take 1600 ns.
    uint64_t duration_ns = static_cast<uint64_t>(t.len) * 8 * 1000000000ull / hz;
    sim_.frame(mosi.data(), reinterpret_cast<uint8_t *>(t.rx_buf), t.len, duration_ns, hz, wired);
    return static_cast<int>(t.len);
}

int LinuxModel::chip_ioctl(unsigned long request, void *arg)
{
    if (request == GPIO_GET_CHIPINFO_IOCTL) {
        auto &info = *static_cast<struct gpiochip_info *>(arg);
        info = {};
        std::snprintf(info.name, sizeof info.name, "gpiochip0");
        std::snprintf(info.label, sizeof info.label, "%s", sim_.soc.gpio_chip_label);
        info.lines = sim_.soc.gpio_lines;
        return 0;
    }
    if (request != GPIO_V2_GET_LINE_IOCTL)
        return fail(ENOTTY);
    auto &r = *static_cast<struct gpio_v2_line_request *>(arg);
    // Bounding num_attrs here keeps the loop below inside the attrs array.
    if (r.num_lines != 1 || r.config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX)
        return fail(EINVAL);
    unsigned line = r.offsets[0];
    if (line >= sim_.soc.gpio_lines)
        return fail(EINVAL);
    if (line_taken_[line])
        return fail(EBUSY);
    bool output = (r.config.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
    uint8_t level = 0;
    // Bit 0 of mask and values means the first line of the request, not GPIO 0. Without such an
    // attribute the level stays low.
    for (unsigned i = 0; i < r.config.num_attrs; i++)
        if (r.config.attrs[i].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && (r.config.attrs[i].mask & 1))
            level = r.config.attrs[i].attr.values & 1;
    // The extra byte ends the string even when the name fills the whole field.
    char consumer[GPIO_MAX_NAME_SIZE + 1] = {};
    std::memcpy(consumer, r.consumer, GPIO_MAX_NAME_SIZE);
    requests_.push_back("gpio line " + std::to_string(line) + (output ? " output " : " input ") +
                        (level ? "high" : "low") + " consumer " + consumer);
    line_taken_[line] = true;
    Open o;
    o.node = Node::gpio_line;
    o.path = CHIP_DEVICE;
    o.line = line;
    r.fd = next_fd_++;
    open_[r.fd] = o;
    sim_.pin_function[line] = output ? GPIO_FSEL_OUTP : GPIO_FSEL_INPT;
    if (output)
        sim_.set_pin(line, level);
    return 0;
}

// The firmware answers the core clock's highest rate: the SoC's, or the
// board's own.
int LinuxModel::vcio_ioctl(unsigned long request, void *arg)
{
    if (request != IOCTL_MBOX_PROPERTY)
        return fail(ENOTTY);
    auto *m = static_cast<uint32_t *>(arg);
    // The size is checked before the later words, up to the rate, are touched.
    if (m[MBOX_SIZE] < MBOX_CLOCK_WORDS * sizeof m[0])
        return fail(EINVAL);
    requests_.push_back("vcio clock " + std::to_string(m[MBOX_CLOCK_ID]));
    if (m[MBOX_CODE] != MBOX_PROCESS_REQUEST || m[MBOX_TAG] != MBOX_TAG_GET_MAX_CLOCK_RATE ||
        m[MBOX_CLOCK_ID] != MBOX_CLOCK_CORE) {
        // The ioctl itself succeeds; the refusal is only in the code word, so callers must check
        // both.
        m[MBOX_CODE] = MBOX_REQUEST_FAILED;
        return 0;
    }
    m[MBOX_CODE] = MBOX_REQUEST_SUCCESSFUL;
    m[MBOX_TAG_CODE] = MBOX_TAG_RESPONSE | m[MBOX_VALUE_SIZE];
    m[MBOX_RATE] = sim_.core_clock_khz * 1000;
    return 0;
}

int LinuxModel::line_ioctl(Open &o, unsigned long request, void *arg)
{
    if (request != GPIO_V2_LINE_SET_VALUES_IOCTL)
        return fail(ENOTTY);
    auto &v = *static_cast<struct gpio_v2_line_values *>(arg);
    // The pin's current function decides, not the flags the line was requested with.
    if (sim_.pin_function[o.line] != GPIO_FSEL_OUTP)
        return fail(EPERM);
    // An update that does not select this line succeeds and changes nothing.
    if (v.mask & 1)
        sim_.set_pin(o.line, static_cast<uint8_t>(v.bits & 1));
    return 0;
}

} // namespace sim
