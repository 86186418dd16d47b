#include "system.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

int LinuxSystem::open(const char *path, int flags)
{
    return ::open(path, flags);
}

ssize_t LinuxSystem::read(int fd, void *buf, size_t count)
{
    return ::read(fd, buf, count);
}

int LinuxSystem::ioctl(int fd, unsigned long request, void *arg)
{
    return ::ioctl(fd, request, arg);
}

int LinuxSystem::close(int fd)
{
    return ::close(fd);
}

void LinuxSystem::sleep_us(uint32_t usec)
{
    struct timespec left = {static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
    // A signal cuts the sleep short; the rest is slept still.
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

uint64_t LinuxSystem::monotonic_us()
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) == -1) {
        // Linux always has this clock.  Were it missing, time stands still
        // (told once): nothing measured then seems to last.
        if (!clock_failed_) {
            clock_failed_ = true;
            char message[128];
            std::snprintf(message, sizeof message, "Can't read the monotonic clock: %s\n", std::strerror(errno));
            syslog(LOG_DAEMON | LOG_ERR, message);
        }
        return last_monotonic_us_;
    }
    last_monotonic_us_ = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
    return last_monotonic_us_;
}

void LinuxSystem::syslog(int priority, const char *message)
{
    ::syslog(priority, "%s", message);
}
