#include "system.h"

#include "board.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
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

ssize_t LinuxSystem::readlink(const char *path, char *buf, size_t size)
{
    return ::readlink(path, buf, size);
}

void *LinuxSystem::mmap(void *addr, size_t length, int prot, int flags, int fd, uint64_t offset)
{
    return ::mmap64(addr, length, prot, flags, fd, static_cast<off64_t>(offset));
}

int LinuxSystem::munmap(void *addr, size_t length)
{
    return ::munmap(addr, length);
}

uid_t LinuxSystem::geteuid()
{
    return ::geteuid();
}

uint64_t LinuxSystem::monotonic_ns()
{
    struct timespec now;
    // CLOCK_MONOTONIC is always there; only a bad argument could fail.
    if (clock_gettime(CLOCK_MONOTONIC, &now) == -1)
        return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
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
