// The Linux device nodes of the simulated Raspberry Pi, as the real back ends
// see them through System: the device tree's compatible list, its soc
// ranges and SPI0 node, the spidev
// nodes of SPI0 (the MFRC522 on chip select 0, or 1 with board reader=ce1;
// nothing on the other), the GPIO
// character device of the header's pin controller, the firmware's mailbox
// /dev/vcio (Pi 1 to 4), /dev/mem (with mem=strict refusing what overlaps
// a page that a driver has claimed), and the kernel's SPI controller under
// /sys/class/spi_master/ where its driver owns SPI0.  The process is root
// unless the board says it is not (board gpiomem).  The ioctls are decoded
// as the kernel decodes them, so the back ends run here through the real
// encoding; every request that sets the devices up is logged for tests, and
// a transfer that breaks the rules of the reader's bus is logged too.
#pragma once

#include "simulation.h"
#include "system.h"

#include <map>
#include <string>
#include <vector>

namespace sim {

class LinuxModel final : public System {
public:
    explicit LinuxModel(Simulation &sim) : sim_(sim) {}

    int open(const char *path, int flags) override;
    ssize_t read(int fd, void *buf, size_t count) override;
    int ioctl(int fd, unsigned long request, void *arg) override;
    int close(int fd) override;
    ssize_t readlink(const char *path, char *buf, size_t size) override;
    void *mmap(void *addr, size_t length, int prot, int flags, int fd, uint64_t offset) override;
    int munmap(void *addr, size_t length) override;
    uid_t geteuid() override;
    uint64_t monotonic_ns() override { return sim_.now(); }
    void sleep_us(uint32_t usec) override { sim_.sleep_us(usec); }
    void syslog(int priority, const char *message) override { sim_.syslog(priority, message); }

    // "open /dev/spidev0.0", "spi mode 0", "spi bits 8", "spi lsb-first 0",
    // "spi max-speed 10000000", "gpio line 17 output low consumer tagwatch",
    // "vcio clock 4", "mmap /dev/mem 0x20204000", and "bad transfer: ..."
    // for a transfer the reader's bus would not carry.
    const std::vector<std::string> &requests() const { return requests_; }
    uint64_t transfers() const { return transfers_; }

private:
    enum class Node { device_tree, spidev, gpio_chip, gpio_line, vcio, mem };
    struct Open {
        Node node;
        std::string path;
        std::string contents;    // device tree: the property
        size_t offset = 0;       // and the read position
        unsigned line = 0;       // gpio line
        // spidev: as set by the ioctls; the kernel's defaults before
        uint8_t mode = 0;
        uint8_t bits = 8;
        uint8_t lsb_first = 0;
        uint32_t max_speed_hz = 125000000;
    };

    int spi_ioctl(Open &o, unsigned long request, void *arg);
    int chip_ioctl(unsigned long request, void *arg);
    int line_ioctl(Open &o, unsigned long request, void *arg);
    int vcio_ioctl(unsigned long request, void *arg);
    int fail(int error);
    // The device tree's property at path, if the board has it.
    bool device_tree_property(const std::string &path, std::string &contents) const;
    // Whether a mapping of /dev/mem overlaps a page that a driver has claimed.
    bool claimed(uint64_t offset, size_t length) const;

    Simulation &sim_;
    std::map<int, Open> open_;
    int next_fd_ = 100;
    std::vector<std::string> requests_;
    uint64_t transfers_ = 0;
    std::vector<bool> line_taken_ = std::vector<bool>(HEADER_PINS);
    std::vector<uint8_t> mapped_page_;   // what a mapping of /dev/mem shows: nothing is read there
    size_t mapped_length_ = 0;
};

} // namespace sim
