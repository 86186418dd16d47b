// A machine for the back ends to run on in tests: the device tree from a
// fixture and properties of its own, device nodes (spidev, GPIO chips, the
// firmware's mailbox, /dev/mem) that decode each request as the kernel would
// and log it, so that tests assert the arguments the back ends pass, sysfs
// links, the process's user, and a clock that moves only when a test or a
// sleep moves it.
#pragma once

#include "system.h"

#include <cstdint>
#include <functional>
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
    std::map<std::string, uint64_t> spidev_from_ns;  // a node of spidev_nodes there only from then on
    std::map<std::string, int> spidev_open_errors;   // opening a node of spidev_nodes fails with it
    std::map<std::string, std::string> properties;   // device tree: by path, besides the compatible list
    std::map<std::string, GpioChip> gpio_chips;   // by path, /dev/gpiochipN
    uint32_t firmware_core_hz = 0;                 // /dev/vcio answers when not 0
    int failing_transfers = 0;                     // the next transfers fail with EIO
    std::map<std::string, std::string> links;      // readlink: by path, the target
    uid_t euid = 0;
    int dev_mem_open_error = 0;                    // open("/dev/mem") fails with it when not 0
    int dev_mem_map_error = 0;                     // mmap of /dev/mem fails with it when not 0
    uint64_t now_ns = 0;
    std::function<void()> on_sleep;                // after each sleep, when set

    // One line per request: "open PATH", "spi mode 0", "transfer len 2 speed
    // 10000000 bits 8 cs_change 0 in-place", "gpio request line 17 ...",
    // "gpio set 1", "vcio tag 0x30004 clock 4", "mmap /dev/mem 0x3f204000
    // length 4096 rw shared", "munmap".
    std::vector<std::string> log;
    std::vector<std::string> syslog_lines;

    int open(const char *path, int flags) override;
    ssize_t read(int fd, void *buf, size_t count) override;
    int ioctl(int fd, unsigned long request, void *arg) override;
    int close(int fd) override;
    ssize_t readlink(const char *path, char *buf, size_t size) override;
    void *mmap(void *addr, size_t length, int prot, int flags, int fd, uint64_t offset) override;
    int munmap(void *addr, size_t length) override;
    uid_t geteuid() override { return euid; }
    uint64_t monotonic_ns() override { return now_ns; }
    void sleep_us(uint32_t usec) override;
    void syslog(int priority, const char *message) override;

    // Lines of the log that start with prefix.
    std::vector<std::string> logged(const std::string &prefix) const;

private:
    struct Node {
        enum Kind { device_tree, spidev, gpio_chip, gpio_line, vcio, mem } kind;
        std::string path;
        int real_fd = -1;        // the fixture's compatible list
        std::string contents{};  // or a property of the test's own
        size_t offset = 0;
    };
    std::string fixture_;
    std::map<int, Node> open_;
    int next_fd_ = 50;
    char page_[4096] = {};   // what a mapping of /dev/mem gives
};
