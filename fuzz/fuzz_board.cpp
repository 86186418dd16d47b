/*
 * Plays the reader chip and the system log from the fuzzer's bytes, and sets up the privileges and
 * files of a fuzz run. Register reads share one cursor over the input, so what a read returns
 * depends on the reads before it. The helpers abort through fail() when a system call they check
 * goes wrong.
 */
#include "fuzz_board.h"

#include "config.h"
#include "mfrc522.h"
#include "temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::perror(what);
    std::abort();
}

} // namespace

uint8_t ChaosBoard::next()
{
    if (size_ == 0)
        return 0;
    // The input repeats: three bytes are served as data_[0], [1], [2], [0].
    if (position_ == size_)
        position_ = 0;
    return data_[position_++];
}

void ChaosBoard::spi_transfer(uint8_t *buf, size_t len)
{
    frames++;
    if (len == 0 || !(buf[0] & SpiRead))
        return;
    for (size_t i = 1; i < len; i++)
        buf[i] = next();
}

void ChaosBoard::syslog(int, const char *message)
{
    // Every report must be a terminated string; reading it whole lets
    // AddressSanitizer see one that is not.
    if (std::strlen(message) >= 1024)
        std::abort();
    if (on_report != nullptr)
        on_report(message);
}

void leave_root()
{
    if (geteuid() != 0)
        return;
    // The groups go first, since after setuid the process may no longer change them.
    if (setgroups(0, nullptr) == -1 || setgid(NOGROUP_GID) == -1 || setuid(NOBODY_UID) == -1)
        fail("leave_root");
}

void replace_file(const std::string &path, const void *data, size_t size)
{
    // Written beside the target and renamed over it, so the path never names a half-written file
    // and an open stream keeps the old one.
    const std::string next = path + ".new";
    int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd == -1)
        fail(next.c_str());
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n == -1)
            fail("write");
        // write may take fewer bytes than asked; the loop sends the rest.
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    if (close(fd) == -1 || rename(next.c_str(), path.c_str()) == -1)
        fail(path.c_str());
}

void empty_dir(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        fail(dir.c_str());
    while (const struct dirent *entry = readdir(d)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (unlinkat(dirfd(d), entry->d_name, 0) == -1)
            fail(entry->d_name);
    }
    closedir(d);
}

void use_config_file(const std::string &path)
{
    // An equal size is refused too, as the final NUL needs a byte.
    if (path.size() >= sizeof config_file)
        fail("configuration path too long");
    std::memcpy(config_file, path.c_str(), path.size() + 1);
}
