/*
 * Plays the kernel's part for code written against System. open() decides by path what kind of
 * node a descriptor stands for and files it in open_, where read(), ioctl(), mmap() and close()
 * look it up again; a request that does not suit the kind fails with an errno, as a system call
 * does. Requests to device nodes are decoded into text lines in log. The public fields are read at
 * the moment of each call, so a test can change the machine between two calls, and sleep_us()
 * moves the clock that decides when a spidev node appears.
 */
#include "fake_system.h"

#include "vcio.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Sets errno and gives -1 in one expression, so that a method can end in the way a failing system
// call does.
int fail(int error)
{
    errno = error;
    return -1;
}

// The GPIO uAPI's flags and masks are 64 bits on every architecture.
std::string hex(uint64_t value)
{
    // The longest text is 0x, 16 digits and the terminating NUL, 19 characters in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

} // namespace

// The first branch that matches decides the node's kind. A failing branch returns before the log
// line is written, so a failed open leaves no trace in log, and device tree files are not logged
// at all.
int FakeSystem::open(const char *path, int flags)
{
    std::string p = path;
    Node node{Node::device_tree, p};
    if (p == "/proc/device-tree/compatible") {
        node.real_fd = ::open(fixture_.c_str(), O_RDONLY | O_CLOEXEC);
        if (node.real_fd < 0)
            return -1;
    } else if (properties.count(p) != 0) {
        node.contents = properties.at(p);
    } else if (std::find(spidev_nodes.begin(), spidev_nodes.end(), p) != spidev_nodes.end() &&
               now_ns >= (spidev_from_ns.count(p) != 0 ? spidev_from_ns.at(p) : 0)) {
        // Reached only when the node is there already: before its time in spidev_from_ns the path
        // ends at ENOENT instead, and an error set for it shows only afterwards.
        if (spidev_open_errors.count(p) != 0)
            return fail(spidev_open_errors.at(p));
        node.kind = Node::spidev;
    } else if (gpio_chips.count(p) != 0) {
        node.kind = Node::gpio_chip;
    } else if (p == VCIO_DEVICE && firmware_core_hz != 0) {
        node.kind = Node::vcio;
    } else if (p == "/dev/mem") {
        if (dev_mem_open_error != 0)
            return fail(dev_mem_open_error);
        node.kind = Node::mem;
    } else {
        return fail(ENOENT);
    }
    if (node.kind != Node::device_tree)
        log.push_back("open " + p + ((flags & O_CLOEXEC) ? " cloexec" : "") +
                      ((flags & O_ACCMODE) == O_RDWR ? " rdwr" : ""));
    // Numbers only go up and are not used again, so a descriptor used after close() is not found
    // and gives EBADF.
    open_[next_fd_] = node;
    return next_fd_++;
}

ssize_t FakeSystem::read(int fd, void *buf, size_t count)
{
    auto it = open_.find(fd);
    if (it == open_.end() || it->second.kind != Node::device_tree)
        return fail(EBADF);
    Node &node = it->second;
    if (node.real_fd >= 0)
        return ::read(node.real_fd, buf, count);
    // The inner min keeps the subtraction from wrapping below zero. A property of 12 bytes read 8
    // at a time gives 8, 4 and then 0, which is the end of the file.
    size_t n = std::min(count, node.contents.size() - std::min(node.offset, node.contents.size()));
    std::memcpy(buf, node.contents.data() + node.offset, n);
    node.offset += n;
    return static_cast<ssize_t>(n);
}

int FakeSystem::close(int fd)
{
    auto it = open_.find(fd);
    if (it == open_.end())
        return fail(EBADF);
    if (it->second.real_fd >= 0)
        ::close(it->second.real_fd);
    // A GPIO line carries its chip's path, so closing the line logs the same text as closing the
    // chip.
    if (it->second.kind != Node::device_tree)
        log.push_back("close " + it->second.path);
    open_.erase(it);
    return 0;
}

int FakeSystem::ioctl(int fd, unsigned long request, void *arg)
{
    auto it = open_.find(fd);
    if (it == open_.end())
        return fail(EBADF);
    const Node &node = it->second;
    switch (node.kind) {
    case Node::spidev:
        if (request == SPI_IOC_WR_MODE) {
            log.push_back("spi mode " + std::to_string(*static_cast<uint8_t *>(arg)));
        } else if (request == SPI_IOC_WR_BITS_PER_WORD) {
            log.push_back("spi bits " + std::to_string(*static_cast<uint8_t *>(arg)));
        } else if (request == SPI_IOC_WR_LSB_FIRST) {
            log.push_back("spi lsb-first " + std::to_string(*static_cast<uint8_t *>(arg)));
        } else if (request == SPI_IOC_WR_MAX_SPEED_HZ) {
            log.push_back("spi max-speed " + std::to_string(*static_cast<uint32_t *>(arg)));
        } else if (request == SPI_IOC_MESSAGE(1)) {
            // The transfer is logged before it can fail, so failed attempts are in log too.
            auto &t = *static_cast<struct spi_ioc_transfer *>(arg);
            log.push_back("transfer len " + std::to_string(t.len) + " speed " + std::to_string(t.speed_hz) +
                          " bits " + std::to_string(t.bits_per_word) + " cs_change " +
                          std::to_string(t.cs_change) + (t.tx_buf == t.rx_buf ? " in-place" : " apart"));
            if (failing_transfers > 0) {
                // Each failure uses up one of the count and leaves the caller's buffer as it was.
                failing_transfers--;
                return fail(EIO);
            }
            // Answers each byte with its complement, so that a test sees the bytes came back.
            auto *bytes = reinterpret_cast<uint8_t *>(t.rx_buf);
            // Works on the receive buffer alone, so the answer is the complement of what was sent
            // only when both buffers are the same: 0x88 comes back as 0x77.
            for (uint32_t i = 0; i < t.len; i++)
                bytes[i] = static_cast<uint8_t>(~bytes[i]);
            return static_cast<int>(t.len);
        } else {
            return fail(ENOTTY);
        }
        return 0;
    case Node::gpio_chip: {
        const GpioChip &chip = gpio_chips.at(node.path);
        if (request == GPIO_GET_CHIPINFO_IOCTL) {
            auto &info = *static_cast<struct gpiochip_info *>(arg);
            info = {};
            // A label longer than the field is cut and still ends in NUL.
            std::snprintf(info.label, sizeof info.label, "%s", chip.label.c_str());
            info.lines = chip.lines;
            return 0;
        }
        if (request != GPIO_V2_GET_LINE_IOCTL)
            return fail(ENOTTY);
        auto &r = *static_cast<struct gpio_v2_line_request *>(arg);
        std::string text = "gpio request " + node.path + " lines " + std::to_string(r.num_lines) + " offset " +
                           std::to_string(r.offsets[0]) + " flags " + hex(r.config.flags) + " consumer " +
                           std::string(r.consumer, strnlen(r.consumer, sizeof r.consumer));
        for (unsigned i = 0; i < r.config.num_attrs; i++)
            text += " attr " + std::to_string(r.config.attrs[i].attr.id) + " values " +
                    hex(r.config.attrs[i].attr.values) + " mask " + hex(r.config.attrs[i].mask);
        log.push_back(text);
        // The line gets a descriptor of its own, which lives on when the chip's is closed. Its
        // kind accepts nothing but setting values.
        open_[next_fd_] = Node{Node::gpio_line, node.path};
        r.fd = next_fd_++;
        return 0;
    }
    case Node::gpio_line:
        if (request != GPIO_V2_LINE_SET_VALUES_IOCTL)
            return fail(ENOTTY);
        {
            auto &v = *static_cast<struct gpio_v2_line_values *>(arg);
            log.push_back("gpio set bits " + hex(v.bits) + " mask " + hex(v.mask));
        }
        return 0;
    case Node::vcio:
        if (request != IOCTL_MBOX_PROPERTY)
            return fail(ENOTTY);
        {
            auto *m = static_cast<uint32_t *>(arg);
            // Logged first, because the answer is written over the request in the same buffer.
            log.push_back("vcio size " + std::to_string(m[MBOX_SIZE]) + " tag " + hex(m[MBOX_TAG]) + " clock " +
                          std::to_string(m[MBOX_CLOCK_ID]));
            m[MBOX_CODE] = MBOX_REQUEST_SUCCESSFUL;
            m[MBOX_TAG_CODE] = MBOX_TAG_RESPONSE | m[MBOX_VALUE_SIZE];
            m[MBOX_RATE] = firmware_core_hz;
        }
        return 0;
    case Node::device_tree:
    case Node::mem:
        break;
    }
    return fail(ENOTTY);
}

ssize_t FakeSystem::readlink(const char *path, char *buf, size_t size)
{
    auto it = links.find(path);
    if (it == links.end())
        return fail(ENOENT);
    // As with the real call no NUL is added and a long target is cut to size, so the caller must
    // go by the count returned.
    size_t n = std::min(size, it->second.size());
    std::memcpy(buf, it->second.data(), n);
    return static_cast<ssize_t>(n);
}

void *FakeSystem::mmap(void *, size_t length, int prot, int flags, int fd, uint64_t offset)
{
    auto it = open_.find(fd);
    if (it == open_.end() || it->second.kind != Node::mem) {
        errno = EBADF;
        return MAP_FAILED;
    }
    // Logged before the error is looked at, so a refused mapping still shows its arguments.
    log.push_back("mmap /dev/mem " + hex(offset) + " length " + std::to_string(length) +
                  (prot == (PROT_READ | PROT_WRITE) ? " rw" : " other") + (flags == MAP_SHARED ? " shared" : " other"));
    if (dev_mem_map_error != 0) {
        errno = dev_mem_map_error;
        return MAP_FAILED;
    }
    // The same 4096 bytes are given whatever length and offset are asked; only that much may be
    // touched through the pointer.
    return page_;
}

int FakeSystem::munmap(void *addr, size_t)
{
    log.push_back("munmap");
    return addr == page_ ? 0 : fail(EINVAL);
}

void FakeSystem::sleep_us(uint32_t usec)
{
    // Widened before multiplying: 30 s is 30000000 us, and its nanoseconds do not fit in 32 bits.
    now_ns += static_cast<uint64_t>(usec) * 1000u;
    // Runs after the clock has moved, so the callback sees the time at the end of the sleep.
    if (on_sleep)
        on_sleep();
}

void FakeSystem::syslog(int priority, const char *message)
{
    // Only exactly LOG_DAEMON with LOG_ERR counts as "err"; another facility or level gives
    // "other".
    syslog_lines.push_back(std::string(priority == (LOG_DAEMON | LOG_ERR) ? "err " : "other ") + message);
}

std::vector<std::string> FakeSystem::logged(const std::string &prefix) const
{
    // A match counts only at the start of a line, so "mmap" does not pick up "munmap". Lines keep
    // their order.
    std::vector<std::string> lines;
    for (const std::string &line : log)
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line);
    return lines;
}
