#include "system.h"

#include "board.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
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
    // A signal cuts the sleep short; the rest is slept still, unless the
    // daemon is being stopped.
    if (sleeps_interrupted())
        return;
    while (nanosleep(&left, &left) == -1 && errno == EINTR && !sleeps_interrupted()) {
    }
}

void LinuxSystem::syslog(int priority, const char *message)
{
    ::syslog(priority, "%s", message);
}
