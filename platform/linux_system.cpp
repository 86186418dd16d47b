/*
 * Hands the calls of the System interface to the kernel, or to the machine's own clock and sleep
 * helpers. The leading :: picks the global function; without it a method such as open would call
 * itself. Results and errno of the device calls come back unchanged.
 */
#include "system.h"

#include "board.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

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
    // mmap64 takes a 64-bit offset whatever the width of off_t.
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
    return machine_monotonic_ns();
}

void LinuxSystem::sleep_us(uint32_t usec)
{
    // Widened before multiplying: 5000000 us are 5000000000 ns, more than 32 bits hold.
    sleep_whole(static_cast<uint64_t>(usec) * 1000u);
}

void LinuxSystem::idle_sleep_us(uint32_t usec)
{
    // A signal cuts the sleep short; the rest is slept still, unless the
    // daemon is being stopped.
    sleep_unless_interrupted(static_cast<uint64_t>(usec) * 1000u);
}

void LinuxSystem::syslog(int priority, const char *message)
{
    ::syslog(priority, "%s", message);
}
