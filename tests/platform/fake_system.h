// A machine for the back ends to run on in tests: the device tree from a
// fixture, and device nodes (spidev, GPIO chips, the firmware's mailbox) that
// decode each request as the kernel would and log it, so that tests assert
// the arguments the back ends pass.
#pragma once

#include "system.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class FakeSystem final : public System {
public:
    struct GpioChip {
        std::string label;
        unsigned lines;
    };

    explicit FakeSystem(std::string device_tree_fixture) : fixture_(std::move(device_tree_fixture)) {}

    // What exists besides the device tree.
    std::vector<std::string> spidev_nodes{"/dev/spidev0.0"};
    std::map<std::string, GpioChip> gpio_chips;   // by path, /dev/gpiochipN
    uint32_t firmware_core_hz = 0;                 // /dev/vcio answers when not 0
    int failing_transfers = 0;                     // the next transfers fail with EIO

    // One line per request: "open PATH", "spi mode 0", "transfer len 2 speed
    // 10000000 bits 8 cs_change 0 in-place", "gpio request line 17 ...",
    // "gpio set 1", "vcio tag 0x30004 clock 4".
    std::vector<std::string> log;
    std::vector<std::string> syslog_lines;

    int open(const char *path, int flags) override;
    ssize_t read(int fd, void *buf, size_t count) override;
    int ioctl(int fd, unsigned long request, void *arg) override;
    int close(int fd) override;
    void sleep_us(uint32_t) override {}
    uint64_t monotonic_us() override { return 0; }
    void syslog(int priority, const char *message) override;

    // Lines of the log that start with prefix.
    std::vector<std::string> logged(const std::string &prefix) const;

private:
    struct Node {
        enum Kind { device_tree, spidev, gpio_chip, gpio_line, vcio } kind;
        std::string path;
        int real_fd = -1;
    };
    std::string fixture_;
    std::map<int, Node> open_;
    int next_fd_ = 50;
};
