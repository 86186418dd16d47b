// What the real back ends ask of the machine below them: device nodes and
// their ioctls, sleeping, the monotonic clock and syslog.  LinuxSystem makes the calls; the
// simulated reader answers them with its own device nodes, so that the back
// ends themselves run in tests, through the real ioctl encoding.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

class System {
public:
    virtual ~System() = default;

    // As open(2), read(2), ioctl(2) and close(2): -1 with errno on failure.
    virtual int open(const char *path, int flags) = 0;
    virtual ssize_t read(int fd, void *buf, size_t count) = 0;
    virtual int ioctl(int fd, unsigned long request, void *arg) = 0;
    virtual int close(int fd) = 0;

    virtual void sleep_us(uint32_t usec) = 0;
    // CLOCK_MONOTONIC in microseconds.
    virtual uint64_t monotonic_us() = 0;
    virtual void syslog(int priority, const char *message) = 0;
};

class LinuxSystem final : public System {
public:
    int open(const char *path, int flags) override;
    ssize_t read(int fd, void *buf, size_t count) override;
    int ioctl(int fd, unsigned long request, void *arg) override;
    int close(int fd) override;
    void sleep_us(uint32_t usec) override;
    uint64_t monotonic_us() override;
    void syslog(int priority, const char *message) override;

private:
    uint64_t last_monotonic_us_ = 0;
    bool clock_failed_ = false;
};
