// What the real back ends ask of the machine below them: device nodes and
// their ioctls, sysfs links, a look at /dev/mem, who the process is, the
// clock, sleeping and syslog.  LinuxSystem makes the calls; the simulated
// reader answers them with its own device nodes, so that the back ends
// themselves run in tests, through the real ioctl encoding.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

class System {
public:
    virtual ~System() = default;

    // As open(2), read(2), ioctl(2), close(2), readlink(2), mmap(2) and
    // munmap(2): -1 (MAP_FAILED) with errno on failure.  The offset of a
    // mapping has 64 bits also where off_t has 32: the Pi 4's peripherals lie
    // above 2 GiB.
    virtual int open(const char *path, int flags) = 0;
    virtual ssize_t read(int fd, void *buf, size_t count) = 0;
    virtual int ioctl(int fd, unsigned long request, void *arg) = 0;
    virtual int close(int fd) = 0;
    virtual ssize_t readlink(const char *path, char *buf, size_t size) = 0;
    virtual void *mmap(void *addr, size_t length, int prot, int flags, int fd, uint64_t offset) = 0;
    virtual int munmap(void *addr, size_t length) = 0;
    virtual uid_t geteuid() = 0;

    // A clock that only goes forward, in nanoseconds.
    virtual uint64_t monotonic_ns() = 0;
    // As the board's sleeps: sleep_us lasts its whole length, idle_sleep_us
    // ends at once when the daemon is being stopped.
    virtual void sleep_us(uint32_t usec) = 0;
    virtual void idle_sleep_us(uint32_t usec) { sleep_us(usec); }
    virtual void syslog(int priority, const char *message) = 0;
};

class LinuxSystem final : public System {
public:
    int open(const char *path, int flags) override;
    ssize_t read(int fd, void *buf, size_t count) override;
    int ioctl(int fd, unsigned long request, void *arg) override;
    int close(int fd) override;
    ssize_t readlink(const char *path, char *buf, size_t size) override;
    void *mmap(void *addr, size_t length, int prot, int flags, int fd, uint64_t offset) override;
    int munmap(void *addr, size_t length) override;
    uid_t geteuid() override;
    uint64_t monotonic_ns() override;
    void sleep_us(uint32_t usec) override;
    void idle_sleep_us(uint32_t usec) override;
    void syslog(int priority, const char *message) override;
};
